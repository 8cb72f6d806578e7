// Failed password logins per account. A few are typing slips; past them each further failure
// makes the account wait longer before its next try, and a try while it waits is refused whatever
// the password, so guessing one account's password takes years rather than minutes. A success
// starts the count afresh. Unknown names count like known ones, so the refusal tells nothing
// about which names exist.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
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
  // About 100 bytes an entry: names are anyone's to make up, so each store's table has a bound.
  // Past it, names that are not waiting are forgotten (names no account holds first, then the
  // least recently failed); a waiting name never is, or failures at other names would end its
  // wait. While every entry waits, a name outside the table waits until one of theirs ends.
  static constexpr size_t kMaxEntries = 100000;

  explicit LoginGuard(const Clock& clock = real_clock(), size_t max_entries = kMaxEntries);
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // How long the account username of the store at store_path (each tenant's store has its own
  // accounts, and its own table) must still wait before it may try; zero when it may now.
  std::chrono::seconds Wait(std::string_view store_path, std::string_view username);
  // A wrong password, an unknown name or a disabled account; known says whether an account
  // holds the name.
  void Failed(std::string_view store_path, std::string_view username, bool known = true);
  void Succeeded(std::string_view store_path, std::string_view username);

  size_t EntryCountForTest() const;

 private:
  using Ends = std::multimap<SteadyTime, std::string>;
  struct Entry {
    int failures = 0;
    SteadyTime until;  // no try before then
    bool known = true;
    Ends::iterator end{};  // its place in Table::ends while it waits
  };

  // One store's names. An entry is in exactly one of the three tables; a waiting one also in
  // ends_, by the end of its wait.
  struct Table {
    LruTable<Entry> idle[2];  // not waiting: [0] names no account holds, [1] accounts' names
    LruTable<Entry> waiting;
    Ends ends;
    size_t size() const { return idle[0].size() + idle[1].size() + waiting.size(); }
  };

  // The same account whatever case and surrounding blanks the name is typed in, and a key of a
  // fixed size however long the name.
  static std::string Key(std::string_view username);
  // Moves the entries whose wait has ended to the idle tables.
  static void Settle(Table& t, SteadyTime now);
  // Takes key's entry out of whichever table holds it.
  static std::optional<Entry> Take(Table& t, const std::string& key);

  const Clock& clock_;
  const size_t max_entries_;

  mutable std::mutex mu_;
  std::map<std::string, Table, std::less<>> tables_;  // by store path; guarded by mu_
};

}  // namespace ludra::api
