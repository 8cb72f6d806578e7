// How long a bcrypt run waits for its place, changed for as long as a test holds this: the
// process's places are shared by every test in the binary, so the wait goes back to its own
// even when the test ends early.
#pragma once

#include <chrono>

#include "base/password.h"

namespace ludra::testing {

class RunPlacesWait {
 public:
  explicit RunPlacesWait(std::chrono::milliseconds wait) { set(wait); }
  ~RunPlacesWait() { password::run_places().SetWaitForTest(password::kRunWait); }
  RunPlacesWait(const RunPlacesWait&) = delete;
  RunPlacesWait& operator=(const RunPlacesWait&) = delete;

  void set(std::chrono::milliseconds wait) { password::run_places().SetWaitForTest(wait); }
};

}  // namespace ludra::testing
