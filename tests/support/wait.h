// A bounded wait for something that happens on another thread or in another process.
#pragma once

#include <chrono>
#include <functional>

namespace ludra::testing {

// Asks done every `every` until it answers true or timeout has passed; the answer says which.
// The bound only keeps a broken program from hanging the test: it is never what a test measures.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds every = std::chrono::milliseconds(5));

}  // namespace ludra::testing
