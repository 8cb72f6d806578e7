// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message" in local time, one event a line,
// each line one write so lines from many threads never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ludra::log {

// Writes one line; a line feed is added unless msg already ends with one. Every other line feed
// and control character in msg is written escaped (fmt::visible).
void line(std::string_view msg);

// Writes one line, then ends the process with status 1 at once (no destructors run).
[[noreturn]] void fatal(std::string_view msg);

// Turns the date and time in front of each line off or on (the client's lines carry none).
void set_timestamps(bool on);

// "YYYY/MM/DD HH:MM:SS" of unix_seconds in local time.
std::string stamp(int64_t unix_seconds);

// Sends whole lines to sink instead of standard error; an empty function restores it.
void set_output_for_test(std::function<void(std::string_view)> sink);

// A value that came from outside (a name, an id, a peer's text) as a line shows it: cut to at most
// max bytes without splitting a character, "…" marking the cut, so that no outside value makes a
// line unbounded.
std::string bounded(std::string_view value, size_t max = 512);

// A logger whose lines begin, after the date and time, with a fixed prefix ("tracker sync: ").
class Logger {
 public:
  explicit Logger(std::string prefix) : prefix_(std::move(prefix)) {}

  void line(std::string_view msg) const;
  [[noreturn]] void fatal(std::string_view msg) const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

}  // namespace ludra::log
