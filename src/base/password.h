// Password hashes: bcrypt at cost 10, written with the "$2a$" prefix.
//
// bcrypt reads at most 72 bytes of a password and stops at a NUL byte, so both would let two
// different passwords share one hash. Such passwords are refused rather than cut short.
//
// A bcrypt run costs tens of milliseconds of one processor, and anyone may ask for one (a login
// names any account). Runs are therefore a bounded class of work: at most a few at once in the
// process, each waiting a bounded time for its place, so a crowd of logins takes a few processors
// and never every one the rest of the server needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::password {

inline constexpr int kBcryptCost = 10;
inline constexpr size_t kMaxBytes = 72;

// Runs at once, and how long a run waits for its place before it gives up.
inline constexpr size_t kConcurrentRuns = 2;
inline constexpr std::chrono::milliseconds kRunWait{5000};
// The message of a run that found no place (Errc::unavailable).
inline constexpr std::string_view kBusyMessage = "password checks are busy";

// A new "$2a$10$..." hash of password with a fresh random salt. A password over 72 bytes or
// holding a NUL byte is bad_input; no place for the run within its wait is unavailable.
[[nodiscard]] Result<std::string> hash(std::string_view password);

// Whether password matches a bcrypt hash with the prefix "$2a$", "$2b$" or "$2y$" (all three are
// read as the same, correct algorithm, as other bcrypt implementations write them). A malformed
// hash, or a password the hasher would refuse, never matches. No place for the run within its wait
// is unavailable.
[[nodiscard]] Result<bool> verify(std::string_view hash, std::string_view password);

// verify's answer, a run that found no place counting as no match.
bool matches(std::string_view hash, std::string_view password);

// One run against a fixed hash that no password matches, taking as long as a verify: a refusal
// that needs no comparison (no such account, a disabled one) spends the same time as one that
// does, so the time of the answer tells nothing. Unavailable like verify.
[[nodiscard]] Status verify_nothing(std::string_view password);

// The places bcrypt runs take (one set for the process: run_places()).
class RunPlaces {
 public:
  RunPlaces(size_t places, std::chrono::milliseconds wait);
  RunPlaces(const RunPlaces&) = delete;
  RunPlaces& operator=(const RunPlaces&) = delete;

  // Holds a place while it lives, when one came free within the wait; the wait gives the thread's
  // run slot to others (BlockingWait).
  class Held {
   public:
    explicit Held(RunPlaces& places);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool ok() const { return ok_; }

   private:
    RunPlaces& places_;
    bool ok_;
  };

  size_t waiting() const;
  // Another wait, for tests that must not wait the whole default.
  void SetWaitForTest(std::chrono::milliseconds wait);

 private:
  bool Take();
  void Give();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
  size_t waiting_ = 0;
  std::chrono::milliseconds wait_;
};

RunPlaces& run_places();

}  // namespace ludra::password
