#include "api/login_guard.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"

namespace ludra::api {

LoginGuard::LoginGuard(const Clock& clock, size_t max_entries)
    : clock_(clock), max_entries_(std::max<size_t>(max_entries, 1)) {}

std::string LoginGuard::Key(std::string_view store_path, std::string_view username) {
  std::string text(store_path);
  text.push_back('\0');
  text.append(text::to_lower(text::trim_space(username)));
  return crypto::sha256(text);
}

std::chrono::seconds LoginGuard::Wait(std::string_view store_path, std::string_view username) {
  std::lock_guard lock(mu_);
  const Entry* e = entries_.Peek(Key(store_path, username));
  if (e == nullptr) return std::chrono::seconds(0);
  SteadyTime now = clock_.steady();
  if (e->until <= now) return std::chrono::seconds(0);
  // Whole seconds, rounded up: a client that waits what it is told is let in.
  return std::chrono::ceil<std::chrono::seconds>(e->until - now);
}

void LoginGuard::Failed(std::string_view store_path, std::string_view username) {
  std::string key = Key(store_path, username);
  std::lock_guard lock(mu_);
  SteadyTime now = clock_.steady();
  Entry* e = entries_.Use(key);
  if (e == nullptr) {
    if (entries_.size() >= max_entries_) entries_.Erase(entries_.begin());
    e = &entries_.Add(std::move(key), Entry{0, now});
  }
  ++e->failures;
  int over = e->failures - kFreeFailures;
  if (over <= 0) return;
  // Doubling stops long before it could overflow: 2^10 s is past the longest delay already.
  auto delay = kFirstDelay * (int64_t{1} << std::min(over - 1, 20));
  e->until = now + std::min<std::chrono::seconds>(delay, kLongestDelay);
}

void LoginGuard::Succeeded(std::string_view store_path, std::string_view username) {
  std::string key = Key(store_path, username);
  std::lock_guard lock(mu_);
  entries_.Erase(key);
}

size_t LoginGuard::EntryCountForTest() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace ludra::api
