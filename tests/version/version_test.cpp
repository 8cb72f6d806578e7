/*
 * Pins the version module's contract. Line() is the fixed version "0.1.0", a '+', then Build() and
 * Commit() joined by a dot, and ParseBuildNum reads that build number back so it equals Num().
 * WantsVersion accepts only the exact words --version, -version or version, wherever they stand in
 * the arguments. MaybePrint returns when none of them is present; otherwise it prints the line and
 * exits with code zero.
 */
#include "version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ludra::version {
namespace {

TEST(Version, LineCarriesItsOwnBuildNumber) {
  EXPECT_THAT(Line(), testing::StartsWith("0.1.0+"));
  EXPECT_EQ(Line(), "0.1.0+" + std::string(Build()) + "." + std::string(Commit()));
  EXPECT_EQ(ParseBuildNum(Line()), Num());
}

TEST(Version, ParseBuildNum) {
  struct Case {
    const char* version;
    int64_t want;
  };
  // The table fixes the edges. Spaces, tabs or one sign around the digits are accepted, and the
  // number ends at a dot or at the end of the text. Letters, an underscore, an empty field or
  // 9223372036854775808 (one past INT64_MAX) all give 0 rather than a partial or wrapped value.
  const Case cases[] = {
      {"0.1.0+241.1a2b3c4", 241},
      {"0.1.0+241", 241},
      {"0.1.0", 0},
      {"+7", 7},
      {"0.1.0+ 12 .x", 12},
      {"0.1.0+\t12\n", 12},
      {"0.1.0+abc.1", 0},
      {"1a2b3c4d5e6f", 0},
      {"0.1.0+-3.x", -3},
      {"0.1.0++5", 5},
      {"0.1.0++-5", 0},
      {"0.1.0+", 0},
      {"0.1.0+.241", 0},
      {"0.1.0+1+2", 0},
      {"0.1.0+9223372036854775807", 9223372036854775807},
      {"0.1.0+9223372036854775808", 0},
      {"0.1.0+-9223372036854775808", INT64_MIN},
      {"0.1.0+1_000", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBuildNum(c.version), c.want) << c.version;
}

TEST(Version, WantsVersion) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{"--version"}, true},
      {{"-version"}, true},
      {{"version"}, true},
      // Wherever it stands, even as another option's value.
      {{"--db", "version"}, true},
      {{"-addr", ":7000", "serve", "--version"}, true},
      {{"--Version"}, false},
      {{"-v"}, false},
      {{"--version=1"}, false},
      {{"versions", "-db", "x"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WantsVersion(c.args), c.want) << testing::PrintToString(c.args);
  }
}

TEST(Version, MaybePrintReturnsWithoutAVersionWord) {
  MaybePrint(std::vector<std::string>{});
  MaybePrint(std::vector<std::string>{"-db", "x.db"});
  SUCCEED();
}

TEST(VersionDeathTest, MaybePrintWritesTheLineAndExitsZero) {
  std::vector<std::string> args = {"--db", "version"};
  // Standard output goes to standard error in the child so that the check can read it.
  std::string want = "^0\\.1\\.0\\+" + std::string(Build()) + "\\.";
  EXPECT_EXIT(
      {
        dup2(2, 1);
        MaybePrint(args);
      },
      testing::ExitedWithCode(0), want);
}

}  // namespace
}  // namespace ludra::version
