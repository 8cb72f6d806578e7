#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/fmt.h"
#include "base/timefmt.h"

namespace ludra::log {
namespace {

std::mutex& out_mu() {
  static std::mutex mu;
  return mu;
}

// Guarded by out_mu().
std::function<void(std::string_view)>& test_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::atomic<bool> g_timestamps{true};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed log write
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string_view prefix, std::string_view msg) {
  // One event a line: a line feed or control character in the message (outside text in it: an
  // item id, a peer's error body) is shown, never written, so no line can be forged or a reader's
  // terminal be driven.
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  std::string shown = fmt::visible(msg);
  msg = shown;
  std::string text;
  text.reserve(20 + prefix.size() + msg.size() + 1);
  if (g_timestamps.load(std::memory_order_relaxed)) {
    const auto now = std::chrono::system_clock::now();
    text += stamp(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    text.push_back(' ');
  }
  text += prefix;
  text += msg;
  text.push_back('\n');
  std::lock_guard lock(out_mu());
  if (test_sink()) {
    test_sink()(text);
  } else {
    write_all(STDERR_FILENO, text);
  }
}

[[noreturn]] void exit_now() {
  // Like an immediate process exit: earlier output to stdout is kept, nothing else runs.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

std::string stamp(int64_t unix_seconds) {
  const std::tm t = timefmt::local_tm(unix_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

void line(std::string_view msg) { emit({}, msg); }

std::string bounded(std::string_view value, size_t max) { return fmt::cut_bytes(value, max, "…"); }

void fatal(std::string_view msg) {
  emit({}, msg);
  exit_now();
}

void set_timestamps(bool on) { g_timestamps.store(on, std::memory_order_relaxed); }

void set_output_for_test(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(out_mu());
  test_sink() = std::move(sink);
}

void Logger::line(std::string_view msg) const { emit(prefix_, msg); }

void Logger::fatal(std::string_view msg) const {
  emit(prefix_, msg);
  exit_now();
}

}  // namespace ludra::log
