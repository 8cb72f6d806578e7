// A bare Beast server to hold the frame against: Beast's own asynchronous way (a few Asio threads,
// a strand per connection), answering every request with {"ok":true} as /healthz does.
#pragma once

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <memory>
#include <thread>
#include <vector>

class BareBeastServer {
 public:
  explicit BareBeastServer(int threads)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareBeastServer() {
    // Stops the loop so run() returns in each thread; sessions still waiting are dropped
    // unanswered.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  BareBeastServer(const BareBeastServer&) = delete;
  BareBeastServer& operator=(const BareBeastServer&) = delete;

  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;

  // Each handler holds a shared_ptr to its Session, keeping it alive while a read or write is
  // pending. When the chain stops (error, or no keep-alive), the last owner goes and the socket
  // closes.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : stream(std::move(s)) {}

    void Read() {
      // Clears the previous request so its fields don't carry into the next one; buffer is kept
      // because it may already hold bytes of that next request.
      req = {};
      boost::beast::http::async_read(
          stream, buffer, req, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
            if (!ec) self->Answer();
          });
    }
    void Answer() {
      res = {boost::beast::http::status::ok, req.version()};
      res.set(boost::beast::http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = R"({"ok":true})";
      res.prepare_payload();
      boost::beast::http::async_write(
          stream, res, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
            if (!ec && self->res.keep_alive()) self->Read();
          });
    }

    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    // A member, not a local, because async_write reads it until the write completes.
    boost::beast::http::response<boost::beast::http::string_body> res;
  };

  void Accept() {
    // A strand per connection keeps one session's handlers from running on two threads at once.
    acceptor_.async_accept(boost::asio::make_strand(io_),
                           [this](boost::beast::error_code ec, tcp::socket s) {
                             if (!ec) {
                               // Turns off Nagle's delay, which would otherwise hold back the
                               // small responses.
                               s.set_option(tcp::no_delay(true));
                               std::make_shared<Session>(std::move(s))->Read();
                             }
                             Accept();
                           });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};
