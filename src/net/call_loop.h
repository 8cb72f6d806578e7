// Outgoing calls that may last long (relayed model streams) driven by libcurl's multi interface
// on a few threads of their own: no thread waits on any one call, so a thousand calls that each
// take minutes cost a few threads and their sockets, not a thousand waiting threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace ludra::net {

class CallLoop {
 public:
  // A call in flight.
  class Call {
   public:
    virtual ~Call() = default;
    // Ends the call (its connection closed); its done runs with the error "canceled" unless it
    // has ended already. Safe from any thread, also from the call's own callbacks.
    virtual void cancel() = 0;
    // Goes on reading an answer that body_hold paused. Safe from any thread.
    virtual void resume() = 0;
  };

  using Done = std::function<void(Result<ClientResponse>)>;

  // threads: how many threads drive calls, each over its own multi handle and its own kept
  // connections.
  explicit CallLoop(int threads = 2, std::string user_agent = default_user_agent());
  // Cancels the calls in flight (their done runs) and ends the threads.
  ~CallLoop();
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  // Starts req. Its body_sink and body_read are called as HttpClient::send calls them, then done
  // once with the answer or error send would give; all of them on a thread of the loop, which
  // they must never block (a slow callback holds up every call of its thread). wanted, when set,
  // is asked about once a second whether the call is still wanted; false cancels it. req.stop is
  // not watched: cancel() stops a call. No time-out unless req.timeout sets one. A call refused
  // before it starts (a bad URL) gets its error through done on the loop's thread too, never on
  // the caller's. req.body_hold, when set, is asked before each piece of the body: true pauses
  // the transfer (the piece is kept, and nothing more is read) until resume().
  std::shared_ptr<Call> start(ClientRequest req, Done done, std::function<bool()> wanted = nullptr);

  // How many connections each thread keeps open for later calls at most.
  static constexpr long kMaxKeptConnections = 64;

 private:
  struct Worker;
  struct CallState;
  std::string user_agent_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
};

}  // namespace ludra::net
