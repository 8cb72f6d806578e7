// Failed password logins per account. A few are typing slips; past them each further failure
// makes the account wait longer before its next try, and a try while it waits is refused whatever
// the password, so guessing one account's password takes years rather than minutes. A success
// starts the count afresh. Unknown names count like known ones, so the refusal tells nothing
// about which names exist.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/lru_table.h"

namespace ludra::api {

class LoginGuard {
 public:
  // Failures that cost nothing; the next waits kFirstDelay, each further one twice the last, up to
  // kLongestDelay.
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstDelay{1};
  static constexpr std::chrono::seconds kLongestDelay{15 * 60};
  // About 100 bytes an entry: names are anyone's to make up, so the table has a bound, and the
  // accounts whose last failure is the oldest are forgotten first.
  static constexpr size_t kMaxEntries = 100000;

  explicit LoginGuard(const Clock& clock = real_clock(), size_t max_entries = kMaxEntries);
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // How long the account username of the store at store_path (each tenant's store has its own
  // accounts) must still wait before it may try; zero when it may now.
  std::chrono::seconds Wait(std::string_view store_path, std::string_view username);
  // A wrong password, an unknown name or a disabled account.
  void Failed(std::string_view store_path, std::string_view username);
  void Succeeded(std::string_view store_path, std::string_view username);

  size_t EntryCountForTest() const;

 private:
  struct Entry {
    int failures = 0;
    SteadyTime until;  // no try before then
  };

  // The same account whatever case and surrounding blanks the name is typed in, and a key of a
  // fixed size however long the name.
  static std::string Key(std::string_view store_path, std::string_view username);

  const Clock& clock_;
  const size_t max_entries_;

  mutable std::mutex mu_;
  LruTable<Entry> entries_;  // guarded by mu_
};

}  // namespace ludra::api
