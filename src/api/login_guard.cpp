#include "api/login_guard.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"

namespace ludra::api {

LoginGuard::LoginGuard(const Clock& clock, size_t max_entries)
    : clock_(clock), max_entries_(std::max<size_t>(max_entries, 1)) {}

std::string LoginGuard::Key(std::string_view username) {
  return crypto::sha256(text::to_lower(text::trim_space(username)));
}

void LoginGuard::Settle(Table& t, SteadyTime now) {
  while (!t.ends.empty() && t.ends.begin()->first <= now) {
    std::string key = std::move(t.ends.begin()->second);
    t.ends.erase(t.ends.begin());
    if (Entry* e = t.waiting.Peek(key)) {
      Entry moved = *e;
      t.waiting.Erase(key);
      t.idle[moved.known ? 1 : 0].Add(std::move(key), moved);
    }
  }
}

std::optional<LoginGuard::Entry> LoginGuard::Take(Table& t, const std::string& key) {
  for (LruTable<Entry>* table : {&t.waiting, &t.idle[0], &t.idle[1]}) {
    Entry* e = table->Peek(key);
    if (e == nullptr) continue;
    Entry out = *e;
    table->Erase(key);
    if (table == &t.waiting) t.ends.erase(out.end);
    return out;
  }
  return std::nullopt;
}

std::chrono::seconds LoginGuard::Wait(std::string_view store_path, std::string_view username) {
  std::lock_guard lock(mu_);
  auto found = tables_.find(store_path);
  if (found == tables_.end()) return std::chrono::seconds(0);
  Table& t = found->second;
  SteadyTime now = clock_.steady();
  Settle(t, now);
  const std::string key = Key(username);
  SteadyTime until = now;
  if (const Entry* e = t.waiting.Peek(key)) {
    until = e->until;
  } else if (t.size() >= max_entries_ && t.waiting.size() == t.size() &&
             t.idle[0].Peek(key) == nullptr && t.idle[1].Peek(key) == nullptr) {
    // Every place is held by a waiting name: a failure here could not be counted, so this name
    // waits for the first place to come free rather than be guessed at without a count.
    until = t.ends.begin()->first;
  }
  if (until <= now) return std::chrono::seconds(0);
  // Whole seconds, rounded up: a client that waits what it is told is let in.
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

void LoginGuard::Failed(std::string_view store_path, std::string_view username, bool known) {
  std::string key = Key(username);
  std::lock_guard lock(mu_);
  auto found = tables_.find(store_path);
  if (found == tables_.end()) found = tables_.try_emplace(std::string(store_path)).first;
  Table& t = found->second;
  SteadyTime now = clock_.steady();
  Settle(t, now);
  Entry e = Take(t, key).value_or(Entry{0, now, known});
  e.known = known;
  if (t.size() >= max_entries_) {
    LruTable<Entry>& idle = t.idle[0].empty() ? t.idle[1] : t.idle[0];
    // Every other entry waits: this failure has no place (Wait holds such names back).
    if (idle.empty()) return;
    idle.Erase(idle.begin());
  }
  ++e.failures;
  int over = e.failures - kFreeFailures;
  if (over > 0) {
    // Doubling stops long before it could overflow: 2^10 s is past the longest delay already.
    auto delay = kFirstDelay * (int64_t{1} << std::min(over - 1, 20));
    e.until = now + std::min<std::chrono::seconds>(delay, kLongestDelay);
  }
  if (e.until > now) {
    e.end = t.ends.emplace(e.until, key);
    t.waiting.Add(std::move(key), e);
  } else {
    t.idle[e.known ? 1 : 0].Add(std::move(key), e);
  }
}

void LoginGuard::Succeeded(std::string_view store_path, std::string_view username) {
  std::lock_guard lock(mu_);
  auto found = tables_.find(store_path);
  if (found == tables_.end()) return;
  (void)Take(found->second, Key(username));
  if (found->second.size() == 0) tables_.erase(found);
}

size_t LoginGuard::EntryCountForTest() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [path, t] : tables_) n += t.size();
  return n;
}

}  // namespace ludra::api
