// Sets TZ for one test and puts the old value back.
#pragma once

#include <ctime>

#include "support/scoped_env.h"

namespace ludra::testing {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    env_.Set("TZ", tz);
    tzset();
  }
  ~ScopedTz() {
    env_.Restore();
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  ScopedEnv env_;
};

}  // namespace ludra::testing
