// What the server frame's threads share, and each event loop's turns for pipelined connections.
// Internal to the server frame: included by server.cpp and the connection's files, with Beast and
// Asio.
#pragma once

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
// clang-format on

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/account.h"
#include "net/conn.h"
#include "net/conn_writer.h"
#include "net/connection_roll.h"
#include "net/departures.h"
#include "net/handler_pool.h"
#include "net/listener.h"
#include "net/party_bodies.h"
#include "net/request.h"
#include "net/server.h"
#include "net/shares.h"

namespace ludra::net {

// One loop's connections whose next request already waits in their buffer (clients pipelining):
// they take turns a few at a time, all of them together as one of the loop's jobs, so that
// however many connections pipeline, their piles delay a fresh request on the same loop by a few
// answers at most. Used on its loop's thread only.
class Pipelined {
 public:
  explicit Pipelined(asio::io_context& io) : io_(io) {}
  void add(std::shared_ptr<Conn> c) {
    waiting_.push_back(std::move(c));
    if (!posted_) post();
  }

 private:
  void post() {
    posted_ = true;
    asio::post(io_, [this] { run(); });
  }
  void run();

  asio::io_context& io_;
  std::deque<std::shared_ptr<Conn>> waiting_;
  bool posted_ = false;
};

// Everything the server shares between its threads.
struct Frame : std::enable_shared_from_this<Frame> {
  Handler handler;
  ServerOptions options;
  std::optional<Listener> listener;  // present from listen() until stop()
  std::thread acceptor;
  bool started = false;
  int port = 0;

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<Pipelined>> pipelined;  // one for each loop, in the same order
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> loop_threads;
  size_t next_loop = 0;  // the acceptor's only
  std::unique_ptr<HandlerPool> pool;
  // Every byte the frame holds for a party (heads, bodies, answers, streams, event lines).
  std::shared_ptr<Account> memory;
  std::unique_ptr<Shares> reading;  // bodies being read on the loops, counted per address
  PartyBodies party_bodies;         // the same bodies, by party, oldest first
  std::unique_ptr<Shares> uploads;  // handler threads reading a body as it comes
  std::unique_ptr<ConnectionRoll> connections;  // open connections by address, and idle ones

  std::mutex mu;
  std::condition_variable cv;
  std::set<Conn*> open;  // connections not yet closed, so stop() can shut them down
  // Set under mu (add() checks it with the open set); read without it where a request passes.
  std::atomic<bool> stopping = false;
  bool accept_done = false;
  Status accept_result;
  Departures departures;  // cancels requests whose clients leave
  std::chrono::steady_clock::time_point refusals_said_after;  // the acceptor's only

  // The guard over the memory account: above its high mark, the party holding most is read from
  // no more; if it still holds most a tick later, its connections are reset. On loops[0].
  std::optional<asio::steady_timer> guard_timer;
  std::mutex guard_mu;
  std::optional<Party> shedding;       // under guard_mu
  std::atomic<bool> any_shed = false;  // whether shedding is set, read without the lock
  void guard_tick();
  void arm_guard();
  // Whether the connection of this address and request party may not be read from now.
  bool sheds(const ShareHolder& address, const ShareHolder& party);
  // The marks, as /healthz shows them.
  std::string memory_marks();

  void accept_loop();
  void add(Accepted accepted);
  Next serve_request(Conn& c);
  void run_handler(Request& req, ConnWriter& w);
};

}  // namespace ludra::net
