/*
 * Tests loading and saving the command-line config. LoadConfig reads .ludra/config.json under the
 * temporary home each test makes, then lets environment variables replace single keys, and falls
 * back to fixed defaults for any key left empty. SaveCLIConfigFull writes all four keys and
 * creates the folder if needed. The tests also check what ConfigDir and SaveCLIConfigFull report
 * when the home is unusable, and the form of the tokens GenToken makes.
 */
#include "cli/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "base/fs.h"
#include "cli/cli_fixture.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using ludra::testing::TempHome;

// file set to nullopt means no config file is written. env is set before loading, and want holds
// all four expected values.
struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // none: no file at all
  std::map<std::string, std::string> env;
  CLIConfig want;
};

// The arguments follow the CLIConfig field order (coordinator, token, worker, project), which
// differs from the alphabetical key order of kFull.
CLIConfig Config(std::string coordinator, std::string token, std::string worker,
                 std::string project) {
  return CLIConfig{std::move(coordinator), std::move(token), std::move(worker), std::move(project)};
}

// The result when neither the file nor the environment gives a key a non-empty value.
const CLIConfig kDefaults = Config("http://localhost:7000", "", "", "default");
constexpr char kFull[] =
    R"({"coordinator":"http://c:1","project":"p","token":"tok","worker":"w1"})";

TEST(ConfigTest, LoadTakesTheFileThenTheEnvironment) {
  // From these cases: an empty text in the file falls back to the default. Null values and unknown
  // keys are ignored, and "Worker" is still read as worker. Any malformed file is dropped whole,
  // so a single non-text key also loses the token. White space around the object is accepted.
  // LUDRA_ variables beat TORVIK_ ones, which beat the file, and an empty variable counts as
  // unset.
  const std::vector<LoadCase> cases = {
      {"nothing", std::nullopt, {}, kDefaults},
      {"whole file", kFull, {}, Config("http://c:1", "tok", "w1", "p")},
      {"empty texts", R"({"coordinator":"","project":"","token":"","worker":""})", {}, kDefaults},
      {"nulls and unknown keys",
       R"({"token":null,"Worker":"w2","extra":[1,{"a":2}]})",
       {},
       Config("http://localhost:7000", "", "w2", "default")},
      {"not JSON", R"({"token":"tok","worker":"w1")", {}, kDefaults},
      {"a key that is not text", R"({"token":"tok","worker":"w1","project":5})", {}, kDefaults},
      {"not an object", R"(["tok"])", {}, kDefaults},
      {"text after the object", std::string(kFull) + " junk", {}, kDefaults},
      {"two objects", std::string(kFull) + R"({"token":"other"})", {}, kDefaults},
      {"a NUL byte after the object", std::string(kFull) + std::string("\0x", 2), {}, kDefaults},
      {"white space around the object",
       std::string(" \n") + kFull + "\n\t\r ",
       {},
       Config("http://c:1", "tok", "w1", "p")},
      {"environment wins",
       kFull,
       {{"LUDRA_COORDINATOR", "http://env:2"}, {"LUDRA_TOKEN", "envtok"}},
       Config("http://env:2", "envtok", "w1", "p")},
      {"legacy names when the new ones are empty",
       kFull,
       {{"LUDRA_COORDINATOR", ""},
        {"TORVIK_COORDINATOR", "http://old:3"},
        {"LUDRA_TOKEN", ""},
        {"TORVIK_TOKEN", "oldtok"}},
       Config("http://old:3", "oldtok", "w1", "p")},
      {"new names before legacy ones",
       std::nullopt,
       {{"LUDRA_TOKEN", "new"}, {"TORVIK_TOKEN", "old"}},
       Config("http://localhost:7000", "new", "", "default")},
      {"all empty keeps the file",
       kFull,
       {{"LUDRA_TOKEN", ""}, {"TORVIK_TOKEN", ""}, {"LUDRA_COORDINATOR", ""}},
       Config("http://c:1", "tok", "w1", "p")},
      {"environment over a malformed file",
       "{oops",
       {{"TORVIK_TOKEN", "oldtok"}},
       Config("http://localhost:7000", "oldtok", "", "default")},
  };
  for (const LoadCase& c : cases) {
    TempHome home;
    if (c.file) {
      ASSERT_TRUE(fs::make_dirs(home.file(".ludra"), 0700));
      ASSERT_TRUE(fs::write_file(home.file(".ludra/config.json"), *c.file, 0600));
    }
    // Overwrites any existing value, so each case sets exactly what it lists.
    for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
    CLIConfig got = LoadConfig();
    EXPECT_EQ(got.coordinator, c.want.coordinator) << c.name;
    EXPECT_EQ(got.token, c.want.token) << c.name;
    EXPECT_EQ(got.worker, c.want.worker) << c.name;
    EXPECT_EQ(got.project, c.want.project) << c.name;
    if (c.file) {
      // Loading never repairs or rewrites the file.
      EXPECT_EQ(*fs::read_file(home.file(".ludra/config.json")), *c.file) << c.name;
    }
  }
}

TEST(ConfigTest, LoadingNeverCreatesTheFolder) {
  TempHome home;
  (void)LoadConfig();
  // stat fails, which shows LoadConfig did not create .ludra.
  struct stat st {};
  EXPECT_NE(::stat(home.file(".ludra").c_str(), &st), 0);
}

TEST(ConfigTest, SaveWritesFourKeysCompactlyWithPrivateModes) {
  TempHome home;
  ASSERT_TRUE(SaveCLIConfigFull("http://c:1", "", "", "p<1>"));
  EXPECT_EQ(*fs::read_file(home.file(".ludra/config.json")),
            R"({"coordinator":"http://c:1","project":"p\u003c1\u003e","token":"","worker":""})");
  struct stat st {};
  ASSERT_EQ(::stat(home.file(".ludra").c_str(), &st), 0);
  // Only the permission bits are compared: 0700 for the folder and 0600 for the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home.file(".ludra/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The whole file is replaced, and what was saved loads back.
  ASSERT_TRUE(SaveCLIConfigFull("http://d:2", "tok", "w9", "q"));
  CLIConfig got = LoadConfig();
  EXPECT_EQ(got.coordinator, "http://d:2");
  EXPECT_EQ(got.token, "tok");
  EXPECT_EQ(got.worker, "w9");
  EXPECT_EQ(got.project, "q");
  ASSERT_EQ(::stat(home.file(".ludra/config.json").c_str(), &st), 0);
  // The rewritten file keeps mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigTest, FailuresNameTheirStep) {
  TempHome home;
  // A file where the folder should be.
  ASSERT_TRUE(fs::write_file(home.file(".ludra"), "x", 0600));
  auto st = SaveCLIConfigFull("a", "b", "c", "d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "create config dir: mkdir " + home.file(".ludra") + ": not a directory");

  ::setenv("HOME", "", 1);
  auto dir = ConfigDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "user home dir: $HOME is not defined");
  st = SaveCLIConfigFull("a", "b", "c", "d");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "user home dir: $HOME is not defined");
  EXPECT_EQ(LoadConfig().coordinator, "http://localhost:7000");
}

TEST(ConfigTest, GenTokenIsFreshLowerHex) {
  // Two separate calls must give tokens that differ.
  auto a = GenToken();
  auto b = GenToken();
  ASSERT_TRUE(a && b);
  // The token is 32 characters, all lowercase hex.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace ludra::cli
