// With the connection's files (conn_read.cpp, conn_handoff.cpp, conn_write.cpp), the only
// translation units that include Beast and Asio (they compile slowly; conn.h and frame.h hold the
// connection and what the server's threads share, request_head.h the parsing of heads and the
// refused ones, request_body.h, included here alone, the reading of streamed bodies): Beast parses
// requests, our own code writes the answers.
//
// A connection's life: a few event-loop threads read each request's head and, unless its route
// streams it, its body, with no thread held while a client is slow or idle; a whole request goes
// to the handler pool, whose thread runs the handler; what the handler writes goes out through the
// connection's Outbox, straight away while the socket takes it, else from the loop, and the
// handler's thread moves on once the answer is queued. Then the loop reads the next head. The
// loops answer the health route and the heads they refuse themselves. A stream handed over
// (ResponseWriter::hand_over) is written by the loop, which also notices its client leaving.
//
// Many pool threads may hold requests, but only a few run at once (RunSlots): a thread gives its
// slot up while it waits (for room in an answer's queue, an outgoing call, a commit) and queues
// for one again after, so under load requests take the processors in turn instead of all at once.
#include "net/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "net/conn.h"
#include "net/frame.h"
#include "net/places.h"
#include "net/request_body.h"

namespace ludra::net {

using frame::BodyStream;
using frame::ConnBody;

namespace {

// Threads past the few a quiet server needs retire.
constexpr auto kRetireAfter = std::chrono::seconds(10);
// How many handler threads run at once: two per processor, and never fewer than 16, so that on a
// small machine a few threads stuck in waits that keep their slot do not stop the rest; the others
// wait their turn in the order they came.
size_t RunningHandlers() {
  return std::max<size_t>(16, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

// Bodies up to this size (claims, logins) may take the part of the loops' bytes kept for them.
constexpr size_t kSmallBody = 64 * 1024;
// How often the guard looks at the memory account.
constexpr auto kGuardTick = std::chrono::seconds(1);

std::string party_name(const Party& p) {
  // A principal is known by a digest of its credential only.
  return p.principal ? "principal #" + p.key : "address " + p.key;
}

// What an address with no known principal may hold of the loops' body bytes: room for one and a
// half bodies at their cap (or a sixteenth of the budget, if more), never more than a party's
// share.
size_t AnonymousBodies(const ServerOptions& o) {
  return std::min(o.loop_budget_bytes / 8,
                  std::max(o.max_body_bytes + o.max_body_bytes / 2, o.loop_budget_bytes / 16));
}

// The process's soft limit on open files (raised to the hard limit at start), less what the
// process needs besides connections.
size_t DescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
  size_t n = static_cast<size_t>(lim.rlim_cur);
  return n > 256 ? n - 128 : n / 2 + 1;
}

}  // namespace

struct Server::State : Frame {};

std::string status_line(int status) {
  std::string_view reason;
  http::status s = http::int_to_status(static_cast<unsigned>(status));
  if (s != http::status::unknown) reason = sv(http::obsolete_reason(s));
  std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
  if (reason.empty()) return line + "status code " + std::to_string(status) + "\r\n";
  return line + std::string(reason) + "\r\n";
}

void Frame::run_handler(Request& req, ConnWriter& w) {
  std::string failure;
  try {
    handler(req, w);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::line("http: panic serving " + req.remote_addr() + ": " + failure);
  if (!w.committed()) {
    w.replace(500, "internal error");
  } else {
    w.abort();
  }
}

// Serves one request whose head (and body, unless its route streams it) the connection holds, on
// the pool's thread.
Next Frame::serve_request(Conn& c) {
  Parser& parser = c.parser();
  auto& msg = parser.get();
  // Made only when the handler asks for the request's cancellation; outlives the request.
  std::optional<Departures::Watch> watch;
  Request& req = c.request();
  bool http10 = msg.version() < 11;
  std::optional<BodyStream> stream;
  std::optional<ConnBody> body;
  if (std::optional<std::string>& read = c.body(); read) {
    req.set_body(std::move(*read));
    read.reset();
  } else {
    bool expects_continue = !http10 &&
                            text::ascii_equal_fold(req.headers().get("Expect"), "100-continue") &&
                            !parser.is_done();
    stream.emplace(BodyStream{c.fd(), options.body_timeout, options.body_floor_bytes, &parser,
                              options.body_min_rate});
    stream->contested = uploads.get();
    stream->yield_at = Clock::now() + options.upload_place_time;
    body.emplace(*stream, c.buffer(), parser, expects_continue, options.max_upload_bytes);
    req.set_body_reader(&*body, options.max_body_bytes);
  }
  req.set_answer_end_source([&c] { return c.answer_end(); });
  req.set_stop_source([&watch, &c] {
    std::stop_source source;
    watch.emplace(c.seat().watch(source));
    return source.get_token();
  });

  ConnWriter w(c.fd(), c.out(), req.method() == "HEAD", msg.keep_alive() && !http10, http10, &req,
               [&c](const StreamFraming& framing) { return c.hand_over(framing); });
  run_handler(req, w);
  if (int status = w.refusal(); status != 0) {
    if (!w.committed()) {
      w.replace(status, status == 413   ? "request body too large"
                        : status == 408 ? "request timeout"
                                        : "bad request");
    }
    w.close_after();
  }
  // Unread body bytes would be taken for the next request.
  bool unread = !parser.is_done();
  if (w.handed_over()) {
    if (unread) c.close_after_stream();
    return Next::stream;
  }
  if (unread) w.close_after();
  w.finish();
  if (unread) return Next::linger;
  return w.reusable() ? Next::keep : Next::close;
}

bool Frame::sheds(const ShareHolder& address, const ShareHolder& party) {
  if (!any_shed.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(guard_mu);
  return shedding && (shedding->matches(address) || shedding->matches(party));
}

std::string Frame::memory_marks() {
  bool shed = any_shed.load();
  return "held=" + std::to_string(memory->held()) +
         "; high=" + std::to_string(memory->high_mark()) +
         "; low=" + std::to_string(memory->low_mark()) +
         "; total=" + std::to_string(memory->total()) + "; shedding=" + (shed ? "yes" : "no");
}

void Frame::arm_guard() {
  guard_timer->expires_after(kGuardTick);
  guard_timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || self == nullptr || self->stopping) return;
    self->guard_tick();
    self->arm_guard();
  });
}

void Frame::guard_tick() {
  const size_t held = memory->held();
  std::optional<Party> reset;
  {
    std::lock_guard lock(guard_mu);
    if (held < memory->low_mark()) {
      if (shedding) {
        log::line("http: memory " + std::to_string(held >> 20) +
                  " MiB held, under its low mark: reading from " + party_name(*shedding) +
                  " again");
        shedding.reset();
        any_shed = false;
      }
      return;
    }
    if (held <= memory->high_mark()) return;
    std::optional<Party> top = memory->heaviest();
    if (!top) return;
    if (shedding && shedding->key == top->key && shedding->principal == top->principal) {
      reset = top;
    } else {
      shedding = top;
      any_shed = true;
      log::line("http: memory " + std::to_string(held >> 20) + " MiB held, above its high mark (" +
                std::to_string(memory->high_mark() >> 20) + " MiB): no more reading from " +
                party_name(*top) + ", which holds " + std::to_string(top->held >> 10) + " KiB");
      return;
    }
  }
  log::line("http: memory " + std::to_string(held >> 20) +
            " MiB held, still above its high mark: resetting the connections of " +
            party_name(*reset) + ", which holds " + std::to_string(reset->held >> 10) + " KiB");
  std::lock_guard lock(mu);
  for (Conn* c : open) c->reset_if(*reset);
}

void Frame::add(Accepted accepted) {
  std::string address = address_key(accepted.ip);
  bool bounded = !options.unbounded_address || !options.unbounded_address(accepted.ip);
  if (!connections->admit(address, bounded)) {
    ::close(accepted.fd);
    // Said once a minute at most: a crowd at its bound would fill the log.
    auto now = Clock::now();
    if (now >= refusals_said_after) {
      refusals_said_after = now + std::chrono::minutes(1);
      log::line("http: connections from " + address +
                " (or all of them) at their bound; closing new ones");
    }
    return;
  }
  // Shared with the loop, whose waits need it non-blocking; the pool's calls wait in poll().
  int flags = ::fcntl(accepted.fd, F_GETFL);
  (void)::fcntl(accepted.fd, F_SETFL, flags | O_NONBLOCK);
  size_t loop = next_loop++ % loops.size();
  asio::io_context& io = *loops[loop];
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(shared_from_this(), io, *pipelined[loop], accepted);
  } catch (const std::exception& e) {
    ::close(accepted.fd);
    connections->leave(address);
    log::line("http: connection from " + accepted.ip + ": " + e.what());
    return;
  }
  {
    std::lock_guard lock(mu);
    if (stopping) return;  // the connection closes as it goes
    open.insert(conn.get());
  }
  asio::post(io, [conn] { conn->start(); });
}

void Frame::accept_loop() {
  // Said once a stall, not at every try: a full descriptor table would fill the log.
  auto on_stall = [](const std::string& reason) {
    log::line("http: accept: " + reason + "; retrying");
  };
  for (;;) {
    Result<Accepted> conn = listener->accept(on_stall);
    if (!conn) {
      std::lock_guard lock(mu);
      accept_done = true;
      accept_result = stopping ? ok() : Status(fail(conn.error()));
      cv.notify_all();
      return;
    }
    add(std::move(*conn));
  }
}

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

Server::~Server() { stop(); }

Status Server::listen(std::string_view address) {
  State& st = *state_;
  if (st.started) return fail(Errc::conflict, "server already listening");
  // A write to a closed connection must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Result<Listener> l = Listener::open(address);
  if (!l) return fail(l.error());
  st.listener.emplace(std::move(*l));
  st.started = true;
  st.port = st.listener->port();
  st.pool =
      std::make_unique<HandlerPool>(st.options.handler_threads, RunningHandlers(), kRetireAfter);
  st.memory = std::make_shared<Account>(
      Account::Limits{.budget = st.options.loop_budget_bytes,
                      .small_body = kSmallBody,
                      .heads_per_address = st.options.heads_per_address_bytes,
                      .anonymous_bodies = AnonymousBodies(st.options)});
  st.reading = std::make_unique<Shares>(
      Shares::Limits{.total = std::numeric_limits<size_t>::max(),
                     .per_holder = std::max<size_t>(1, st.options.bodies_per_address)});
  // A party holding none finds a quarter of the places kept for it.
  size_t places = std::max<size_t>(1, st.options.handler_threads / 4);
  st.uploads = std::make_unique<Shares>(HeldLimits(KindInfo(PlaceKind::upload).rules(places)));
  size_t max_connections = st.options.max_connections;
  if (max_connections == 0) max_connections = DescriptorLimit() / 8 * 7;
  st.connections = std::make_unique<ConnectionRoll>(
      ConnectionRoll::Limits{.total = max_connections,
                             .per_address = std::max<size_t>(1, st.options.connections_per_address),
                             .fresh_reserve = max_connections / 8});
  size_t loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  for (size_t i = 0; i < loops; ++i) {
    st.loops.push_back(std::make_unique<asio::io_context>(1));
    st.keep_running.push_back(asio::make_work_guard(*st.loops.back()));
    st.pipelined.push_back(std::make_unique<Pipelined>(*st.loops.back()));
  }
  for (auto& io : st.loops) {
    st.loop_threads.emplace_back([io = io.get()] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log::line(std::string("http: event loop: ") + e.what());
        }
      }
    });
  }
  st.guard_timer.emplace(*st.loops.front());
  asio::post(*st.loops.front(), [&st] { st.arm_guard(); });
  st.acceptor = std::thread([&st] { st.accept_loop(); });
  return ok();
}

int Server::port() const { return state_->port; }

size_t Server::held(Held kind) const { return state_->memory ? state_->memory->held(kind) : 0; }

size_t Server::connections_for_test() const { return state_->connections->held(); }

Status Server::wait() {
  if (!state_->started) return fail(Errc::other, "server not listening");
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->accept_done; });
  return state_->accept_result;
}

void Server::stop() {
  State& st = *state_;
  if (!st.listener) return;
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
  }
  st.listener->close();
  if (st.acceptor.joinable()) st.acceptor.join();
  st.listener.reset();  // new connections are refused from here on
  {
    // Every connection ends: idle ones at once, those in a handler once it returns.
    std::unique_lock lock(st.mu);
    for (Conn* c : st.open) ::shutdown(c->fd(), SHUT_RDWR);
    st.cv.wait(lock, [&] { return st.open.empty(); });
  }
  st.pool->stop();
  asio::post(*st.loops.front(), [&st] { st.guard_timer->cancel(); });
  st.keep_running.clear();
  for (std::thread& t : st.loop_threads) t.join();
  st.loop_threads.clear();
  st.departures.stop();
}

}  // namespace ludra::net
