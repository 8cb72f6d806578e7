// cpp-httplib's packaged library is built with these; its header must see the same.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include "fake_http.h"

#include <httplib.h>

#include <csignal>
#include <stop_token>
#include <thread>

#include "base/cancel.h"

namespace ludra::fakes {

namespace {

// How long the fake waits on a silent client: far beyond any test's own bounds, so a slow peer is
// never cut off by the fake.
constexpr std::chrono::minutes kPatience{10};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Entries cpp-httplib adds to the request headers itself.
bool added_by_library(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return true;
  }
  return false;
}

struct FakeHttp::Impl {
  httplib::Server server;
  std::thread thread;
  std::string host;
  int port = 0;
  std::stop_source stop;

  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, ScriptedResponse> routes;
  Script fallback;

  void handle(const httplib::Request& req, httplib::Response& res);
};

void FakeHttp::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [n, v] : req.headers) {
    if (!added_by_library(n)) rec.headers.emplace_back(n, v);
  }
  rec.body = req.body;
  rec.remote_port = req.remote_port;

  ScriptedResponse answer;
  answer.status = 404;
  answer.body = "404 page not found\n";
  Script script;
  {
    std::lock_guard lock(mu);
    requests.push_back(rec);
    // HEAD is answered from the GET script, as servers do.
    std::string method = rec.method == "HEAD" ? "GET" : rec.method;
    if (auto it = routes.find({method, rec.path}); it != routes.end()) {
      answer = it->second;
    } else {
      script = fallback;
    }
  }
  if (script) answer = script(rec);
  if (answer.delay.count() > 0) sleep_for(stop.get_token(), answer.delay);
  res.status = answer.status;
  for (const auto& [n, v] : answer.headers) res.set_header(n, v);
  if (!answer.stream) {
    res.set_content(answer.body, answer.content_type.c_str());
    return;
  }
  auto stream = answer.stream;
  res.set_chunked_content_provider(answer.content_type, [stream](size_t, httplib::DataSink& sink) {
    stream([&](std::string_view piece) {
      return sink.is_writable() && sink.write(piece.data(), piece.size());
    });
    sink.done();
    return true;
  });
}

FakeHttp::FakeHttp() : FakeHttp("127.0.0.1") {}

FakeHttp::FakeHttp(std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  // httplib writes without MSG_NOSIGNAL: a client that leaves before its answer is written must
  // not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  httplib::Server& s = impl_->server;
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // A client may take its time between the bytes of a request (a streamed upload waiting for ssh
  // on a busy machine) and its reading of an answer: no short time-out, whatever the machine.
  s.set_read_timeout(kPatience);
  s.set_write_timeout(kPatience);
  impl_->port = s.bind_to_any_port(impl_->host);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() does nothing to a server that has not started its loop yet.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttp::~FakeHttp() {
  impl_->stop.request_stop();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeHttp::port() const { return impl_->port; }

std::string FakeHttp::url(std::string_view target) const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->port) + std::string(target);
}

void FakeHttp::on(std::string method, std::string path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(response);
}

void FakeHttp::otherwise(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(script);
}

std::vector<RecordedRequest> FakeHttp::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

RecordedRequest FakeHttp::last() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

size_t FakeHttp::count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool FakeHttp::sleep(std::chrono::milliseconds d) const {
  return sleep_for(impl_->stop.get_token(), d);
}

}  // namespace ludra::fakes
