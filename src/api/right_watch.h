// A right is held for as long as it is used. Every answer that goes on after its start (an event
// stream, a relayed call, a download, a list sent as its client takes it) and every body read as
// it comes is watched, from the route layer's start of it to its end, by one watcher: whenever a
// token may have fallen (the store's token generation moved, or a session's end passed) it reads
// the right of each watched request again, and ends the answers of those that fell within a
// second: a logout, a revoked token, an account disabled, deleted or given another role, an
// expired session. The route table marks what is watched (HeldWhileItsRightStands).
#pragma once

#include <functional>
#include <string>

#include "api/handler.h"
#include "net/request.h"

namespace ludra::api {

struct RightWatch;

// Whether the route's requests are watched: a long answer, an answer that outlives its handler
// (kHeld) or a body read as it comes (kStreamsBody).
bool HeldWhileItsRightStands(const Route& route);

// Keeps a request watched while its handler runs; its answer stays watched after, until the frame
// says it is over. Made by WatchRight.
class RightScope {
 public:
  RightScope() = default;
  explicit RightScope(std::shared_ptr<RightWatch> watch) : watch_(std::move(watch)) {}
  ~RightScope();
  RightScope(RightScope&&) = default;
  RightScope& operator=(RightScope&&) = delete;
  RightScope(const RightScope&) = delete;
  RightScope& operator=(const RightScope&) = delete;

 private:
  std::shared_ptr<RightWatch> watch_;
};

// Watches the request's right (its principal's token, as the authentication layer kept it) until
// its answer is over; a request without a principal has nothing to watch. When the right falls,
// the answer is given up with a reset (net::AnswerEnd) unless the handler said otherwise
// (EndOnFall), and what the handler added (AlsoOnFall) stops too. A request built in-process has
// no frame behind it: its watch ends with the returned scope, and RightHeld tells its handler.
[[nodiscard]] RightScope WatchRight(net::Request& r);

// Whether the request's right still stands as far as the watcher has read it; true for a request
// not watched.
bool RightHeld(const net::Request& r);

// How the answer ends when its right falls, in place of the reset: an event stream ends with its
// framing's proper end. Runs once, on the watcher's thread. Nothing for a request not watched.
void EndOnFall(net::Request& r, std::function<void()> end);

// What also stops when the right falls (a relay's upstream call, which gives its place back).
// Runs once, on the watcher's thread, or at once when the right has fallen already. Nothing for a
// request not watched.
void AlsoOnFall(net::Request& r, std::function<void()> then);

// Whether the request is watched (tests walking the route table).
bool WatchedForTest(const net::Request& r);

// What the request's watch keeps of its credential (empty for a request not watched).
std::string WatchKeyForTest(const net::Request& r);

}  // namespace ludra::api
