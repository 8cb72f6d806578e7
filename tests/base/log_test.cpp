/*
 * Tests the logging module by swapping its output sink for a mutex-guarded vector, so each emitted
 * line can be inspected. The fixture installs the sink before each test and restores the default
 * sink and timestamps afterwards. The tests check that each call gives one newline-terminated
 * line, that prefixes and escaping are applied, that lines stay whole across threads, and that
 * value truncation, stamp formatting and the fatal exit code behave as expected.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/scoped_tz.h"

namespace ludra::log {
namespace {

using ludra::testing::ScopedTz;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink locks mu_ because ConcurrentLinesStayWhole logs from four threads at once; each
    // call arrives as one string, which is what lets tests count events.
    set_output_for_test([this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    });
  }
  void TearDown() override {
    // Both global settings are reset so a test that turns timestamps off does not leak into the
    // next one.
    set_output_for_test(nullptr);
    set_timestamps(true);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Anchored at the start and matches the stamp() format plus one space, e.g. "2009/02/13 23:31:30
// ".
constexpr const char* kStamp = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";

TEST_F(LogTest, OneLinePerEvent) {
  line("hello");
  // line adds exactly one trailing newline: one already present is not doubled, and empty input
  // yields just the stamp and "\n".
  line("ends with a line feed\n");
  line("");
  Logger("tracker sync: ").line("pass failed");
  const auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  using ::testing::MatchesRegex;
  EXPECT_THAT(got[0], MatchesRegex(std::string(kStamp) + "hello\n$"));
  EXPECT_THAT(got[1], MatchesRegex(std::string(kStamp) + "ends with a line feed\n$"));
  EXPECT_THAT(got[2], MatchesRegex(std::string(kStamp) + "\n$"));
  EXPECT_THAT(got[3], MatchesRegex(std::string(kStamp) + "tracker sync: pass failed\n$"));
}

// A message is one line whatever it holds: line feeds and terminal controls are shown escaped.
TEST_F(LogTest, ControlCharactersInAMessageAreShownNotWritten) {
  set_timestamps(false);
  line("id 77\n2026/01/01 00:00:00 FORGED\x1b[31m\r\xc2\x9b\x9b caf\xc3\xa9\n");
  Logger("notify sync: ").line("send: \x1b]0;title\x07\t\x7f");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "id 77\\x0a2026/01/01 00:00:00 FORGED\\x1b[31m\\x0d\\u009b\\x9b caf\xc3\xa9\n",
                "notify sync: send: \\x1b]0;title\\x07\\x09\\x7f\n"}));
}

TEST_F(LogTest, WithoutTimestamps) {
  set_timestamps(false);
  line("plain");
  Logger("self-update: ").line("no newer build");
  EXPECT_EQ(lines(), (std::vector<std::string>{"plain\n", "self-update: no newer build\n"}));
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        line("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const auto got = lines();
  // 4 threads × 50 lines = 200, and every line must match whole, so no line may interleave with
  // another.
  ASSERT_EQ(got.size(), 200u);
  for (const auto& l : got) {
    EXPECT_THAT(l, ::testing::MatchesRegex(std::string(kStamp) + "thread [0-3] line [0-9]+\n$"));
  }
}

// Outside values are cut to a bound, never inside a character.
TEST(LogBoundedTest, CutsLongValuesOnCharacterBoundaries) {
  // The ellipsis is appended beyond the bound, e.g. eleven 'a' become ten 'a' plus "…". Nine 'a'
  // plus a two-byte character is 11 bytes; cutting at 10 would split it, so the whole character is
  // dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"web", "web"},
      {std::string(10, 'a'), std::string(10, 'a')},
      {std::string(11, 'a'), std::string(10, 'a') + "…"},
      {"aaaaaaaaa\xC3\xA9", "aaaaaaaaa…"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(log::bounded(value, 10), want) << value;
  // With no bound given, a 1 MiB value comes back as 512 bytes plus the ellipsis bytes.
  EXPECT_EQ(log::bounded(std::string(1 << 20, 'p')).size(), 512u + std::string("…").size());
}

TEST(LogStampTest, LocalTime) {
  {
    // ScopedTz pins the time zone so the local-time output of stamp() is fixed.
    ScopedTz tz("UTC0");
    EXPECT_EQ(stamp(0), "1970/01/01 00:00:00");
    EXPECT_EQ(stamp(1234567890), "2009/02/13 23:31:30");
  }
  ScopedTz tz("JST-9");
  // JST-9 is nine hours ahead, so 23:31:30 UTC becomes 08:31:30 the next day.
  EXPECT_EQ(stamp(1234567890), "2009/02/14 08:31:30");
}

TEST(LogDeathTest, FatalExitsWithOne) {
  // EXPECT_EXIT runs fatal in a child process and requires exit code 1 and the newline-terminated
  // message on stderr.
  EXPECT_EXIT(fatal("load config x: boom"), ::testing::ExitedWithCode(1), "load config x: boom\n");
  EXPECT_EXIT(Logger("runner: ").fatal("start"), ::testing::ExitedWithCode(1), "runner: start\n");
}

}  // namespace
}  // namespace ludra::log
