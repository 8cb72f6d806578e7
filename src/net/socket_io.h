// Blocking reads and writes on a connection's socket, which is non-blocking because the event
// loop shares it: a handler's thread waits in poll() where a plain socket would wait in the call.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace ludra::net {

// Waits up to timeout (negative: for ever) until fd is ready for events (POLLIN, POLLOUT), has
// ended or failed; false when the time ran out first.
bool wait_ready(int fd, short events, std::chrono::milliseconds timeout);

// Writes every byte of (at most three) pieces in one go, or fails (the client is gone).
[[nodiscard]] Status send_all(int fd, std::initializer_list<std::string_view> pieces);

}  // namespace ludra::net
