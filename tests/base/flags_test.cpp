/*
 * Tests FlagSet. Options are bound to caller variables or held inside the set, and parse fills
 * them and reports ok, error or help with a message. The words after the options stay behind as
 * positional arguments. usage prints the flags sorted by name with their type word, help and any
 * non-zero default. parse_or_exit prints errors and usage before it exits.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ludra {
namespace {

using namespace std::chrono_literals;
using Outcome = FlagSet::Outcome;

// Targets for the bound options; each table row builds a fresh one, so values never carry over
// from one case to the next.
struct Values {
  std::string s;
  std::string addr;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  bool v = false;
  std::chrono::nanoseconds d{};
};

// Binds every field of Values with its default. No row sets addr, so each run also checks that its
// ":7000" stays untouched.
void define(FlagSet& fs, Values& v) {
  fs.string_var(&v.s, "s", "", "a string");
  fs.string_var(&v.addr, "addr", ":7000", "listen address");
  fs.int_var(&v.n, "n", 0, "an int");
  fs.uint_var(&v.u, "u", 0, "a uint");
  fs.float_var(&v.f, "f", 0, "a float");
  fs.bool_var(&v.v, "v", false, "verbose");
  fs.duration_var(&v.d, "d", 24h, "a duration");
}

// One row of the parse table. Brace order fills args, outcome, error and rest, then the expected
// s, n, u, f, v and d, so {{"-n","010"}, ok, "", {}, "", 8} expects n == 8.
struct ParseCase {
  std::vector<std::string> args = {};
  Outcome outcome = Outcome::ok;
  std::string error = "";
  std::vector<std::string> rest = {};
  // Checks on the parsed values; unset fields keep their defaults.
  std::string s = "";
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  bool v = false;
  // 24h matches the default define gives -d, so rows that never touch it still pass.
  std::chrono::nanoseconds d = 24h;
};

// Integers take 0x, 0b, 0o or a leading 0 for octal, with single underscores between digits. So
// "010" is 8, "08" fails because 8 is no octal digit, and "1__0" fails on the doubled underscore.
// A string option takes the next word even when it starts with a dash: -s -v sets s to "-v".
TEST(FlagSet, ParseTable) {
  const std::vector<ParseCase> cases = {
      // Values after "=" or in the next word, with one or two dashes.
      {{"-n", "010"}, Outcome::ok, "", {}, "", 8},
      {{"--n=0x10"}, Outcome::ok, "", {}, "", 16},
      {{"-n", "0b101", "-u", "0o17"}, Outcome::ok, "", {}, "", 5, 15},
      {{"-n", "1_000"}, Outcome::ok, "", {}, "", 1000},
      {{"-n", "-5"}, Outcome::ok, "", {}, "", -5},
      {{"-n=-9223372036854775808"}, Outcome::ok, "", {}, "", INT64_MIN},
      {{"-n=1", "-n=2"}, Outcome::ok, "", {}, "", 2},
      {{"-u", "18446744073709551615"}, Outcome::ok, "", {}, "", 0, UINT64_MAX},
      {{"-s", "-v"}, Outcome::ok, "", {}, "-v"},
      {{"-s", "--"}, Outcome::ok, "", {}, "--"},
      {{"-f", "1.5"}, Outcome::ok, "", {}, "", 0, 0, 1.5},
      {{"-f=0x1p-2"}, Outcome::ok, "", {}, "", 0, 0, 0.25},
      {{"-f=-1_000.5"}, Outcome::ok, "", {}, "", 0, 0, -1000.5},
      {{"-f=1e-400"}, Outcome::ok, "", {}, "", 0, 0, 0},
      {{"-d", "1h30m"}, Outcome::ok, "", {}, "", 0, 0, 0, false, 90min},
      // Yes-or-no options take a value only after "=".
      {{"-v", "false"}, Outcome::ok, "", {"false"}, "", 0, 0, 0, true},
      {{"--v=false"}, Outcome::ok, "", {}, "", 0, 0, 0, false},
      {{"-v=T"}, Outcome::ok, "", {}, "", 0, 0, 0, true},
      {{"-v=0"}, Outcome::ok, "", {}, "", 0, 0, 0, false},
      // Where the options end.
      {{"a", "-v"}, Outcome::ok, "", {"a", "-v"}},
      {{"-", "-v"}, Outcome::ok, "", {"-", "-v"}},
      {{"--", "-v"}, Outcome::ok, "", {"-v"}},
      {{"-v", "--", "--"}, Outcome::ok, "", {"--"}, "", 0, 0, 0, true},
      {{"-s=a=b", ""}, Outcome::ok, "", {""}, "a=b"},
      // Complaints.
      {{"-x"}, Outcome::error, "flag provided but not defined: -x"},
      {{"--x=1"}, Outcome::error, "flag provided but not defined: -x"},
      {{"-n"}, Outcome::error, "flag needs an argument: -n"},
      {{"-v", "-s"}, Outcome::error, "flag needs an argument: -s", {}, "", 0, 0, 0, true},
      {{"-n", "abc"}, Outcome::error, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "08"}, Outcome::error, "invalid value \"08\" for flag -n: parse error"},
      {{"-n", "1__0"}, Outcome::error, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-n", ""}, Outcome::error, "invalid value \"\" for flag -n: parse error"},
      {{"-n=9223372036854775808"},
       Outcome::error,
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-u=18446744073709551616"},
       Outcome::error,
       "invalid value \"18446744073709551616\" for flag -u: value out of range"},
      {{"-u=-1"}, Outcome::error, "invalid value \"-1\" for flag -u: parse error"},
      {{"-f=1e400"}, Outcome::error, "invalid value \"1e400\" for flag -f: value out of range"},
      {{"-f=0x1"}, Outcome::error, "invalid value \"0x1\" for flag -f: parse error"},
      {{"-f=+-1"}, Outcome::error, "invalid value \"+-1\" for flag -f: parse error"},
      {{"-d", "5"}, Outcome::error, "invalid value \"5\" for flag -d: parse error"},
      {{"-v=yes"}, Outcome::error, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-s", "a\tb", "-v=\n"},
       Outcome::error,
       "invalid boolean value \"\\n\" for -v: parse error",
       {},
       "a\tb"},
      {{"---x"}, Outcome::error, "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::error, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::error, "bad flag syntax: --=x"},
      // Help, unless the caller defined the name.
      {{"-h"}, Outcome::help, ""},
      {{"--help=1", "-x"}, Outcome::help, ""},
  };
  for (const ParseCase& c : cases) {
    std::string label = "args:";
    for (const auto& a : c.args) label += " [" + a + "]";
    // Each argument is shown in brackets, so empty or blank arguments stay visible in a failure.
    SCOPED_TRACE(label);
    FlagSet fs("t");
    Values v;
    define(fs, v);
    FlagSet::ParseResult r = fs.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // Positional arguments are compared only after a successful parse; after an error or help they
    // are left unchecked.
    if (c.outcome == Outcome::ok) {
      EXPECT_EQ(fs.args(), c.rest);
    }
    // Values are checked even on errors. Options parsed before the failing word keep what they
    // got, e.g. -v before a valueless -s leaves v true.
    EXPECT_EQ(v.s, c.s);
    EXPECT_EQ(v.n, c.n);
    EXPECT_EQ(v.u, c.u);
    EXPECT_EQ(v.f, c.f);
    EXPECT_EQ(v.v, c.v);
    EXPECT_EQ(v.d, c.d);
    EXPECT_EQ(v.addr, ":7000");
  }
}

// Flags made with add_* live inside the set and are read back with get_*. Defining "h" turns -h
// into an ordinary option instead of a help request. visited is true only for flags given on the
// command line, and arg(i) past the end returns "".
TEST(FlagSet, KeptValuesVisitedAndPositional) {
  FlagSet fs("task add");
  fs.add_string("project", "default", "project");
  fs.add_int("priority", 5, "priority");
  fs.add_bool("wait", false, "wait");
  fs.add_duration("timeout", 30s, "time limit");
  fs.add_bool("h", false, "the caller's own -h");
  ASSERT_TRUE(fs.parse(std::vector<std::string>{"--project", "p1", "-h", "brief", "x"}).ok());
  EXPECT_EQ(fs.get_string("project"), "p1");
  EXPECT_EQ(fs.get_int("priority"), 5);
  EXPECT_TRUE(fs.get_bool("h"));
  EXPECT_EQ(fs.get_duration("timeout"), 30s);
  EXPECT_TRUE(fs.visited("project"));
  EXPECT_TRUE(fs.visited("h"));
  EXPECT_FALSE(fs.visited("priority"));
  EXPECT_FALSE(fs.visited("nonesuch"));
  EXPECT_EQ(fs.arg(0), "brief");
  EXPECT_EQ(fs.arg(1), "x");
  EXPECT_EQ(fs.arg(2), "");
}

// Flags print sorted by name. A one-letter bool keeps its help on the same line after a tab; every
// other flag puts it on the next line after four spaces and a tab. A back-quoted word in the help
// replaces the type word and loses its quotes, and each help line gets the indent. Defaults show
// only when not zero or empty: strings are quoted and durations use the h/m/s form.
TEST(FlagSet, UsageMatchesTheStandardLayout) {
  FlagSet fs("ludra-coordinator");
  std::string addr, db, blobs, token;
  bool auth = false, verbose = false, on = true;
  int64_t rate = 0, zero = 0;
  double ratio = 0;
  std::chrono::nanoseconds every{};
  fs.string_var(&addr, "addr", ":7000", "address the HTTP server listens on");
  fs.string_var(&db, "db", "ludra.db", "path to the SQLite database file");
  fs.string_var(&blobs, "blobs", "", "directory for the file store\nsecond line");
  fs.string_var(&token, "token", "", "join token from `ludra init` (required)");
  fs.bool_var(&auth, "auth", false, "enforce token/role auth");
  fs.bool_var(&on, "on", true, "starts on");
  fs.bool_var(&verbose, "v", false, "verbose");
  fs.int_var(&rate, "rate-limit", 1200, "max requests/minute");
  fs.int_var(&zero, "z", 0, "one letter with a type");
  fs.float_var(&ratio, "ratio", 0.5, "a `share` of it");
  fs.duration_var(&every, "update-interval", 24h, "how often to check");
  fs.add_uint("k", 0, "");
  const std::string want =
      "Usage of ludra-coordinator:\n"
      "  -addr string\n"
      "    \taddress the HTTP server listens on (default \":7000\")\n"
      "  -auth\n"
      "    \tenforce token/role auth\n"
      "  -blobs string\n"
      "    \tdirectory for the file store\n"
      "    \tsecond line\n"
      "  -db string\n"
      "    \tpath to the SQLite database file (default \"ludra.db\")\n"
      "  -k uint\n"
      "    \t\n"
      "  -on\n"
      "    \tstarts on (default true)\n"
      "  -rate-limit int\n"
      "    \tmax requests/minute (default 1200)\n"
      "  -ratio share\n"
      "    \ta share of it (default 0.5)\n"
      "  -token ludra init\n"
      "    \tjoin token from ludra init (required)\n"
      "  -update-interval duration\n"
      "    \thow often to check (default 24h0m0s)\n"
      "  -v\tverbose\n"
      "  -z int\n"
      "    \tone letter with a type\n";
  EXPECT_EQ(fs.usage(), want);
}

// With an empty name the header drops "of", and there are no flags to list.
TEST(FlagSet, UsageWithoutName) {
  FlagSet fs("");
  EXPECT_EQ(fs.usage(), "Usage:\n");
}

// On an unknown flag parse_or_exit prints the error and usage and exits with 2. On -h it prints
// usage and exits with 0. On success it returns, and the lambda then exits with 7 so all three
// outcomes differ.
TEST(FlagSetDeathTest, ParseOrExitPrintsAndExits) {
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("cmd");
    fs.add_bool("v", false, "verbose");
    fs.parse_or_exit(args);
    std::exit(7);  // parsing succeeded
  };
  // The ^ and $ anchors make stderr exactly the error line followed by the usage text.
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of cmd:\n  -v\tverbose\n$");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of cmd:\n  -v\tverbose\n$");
  EXPECT_EXIT(run({"-v"}), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace ludra
