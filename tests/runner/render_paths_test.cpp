// Where a render job's folder, outputs and inputs may lead on the host: inside the job's folder,
// or under an operator's root; never through an absolute path, "..", or a hidden name.
#include "runner/render_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ludra::runner {
namespace {

// Every refusal message, for folders and outputs alike, ends with this explanation.
constexpr std::string_view kWhy =
    " (absolute paths, \"..\" and names beginning with \".\" are refused unless they lie under "
    "one of the render section's allowedRoots)";

struct Case {
  std::string base;  // workDir for JobFolder, the job's folder for OutputPath
  std::string path;
  std::optional<std::string> want;  // nothing: refused
};

// allowed_roots holds one absolute root and one relative root; the cases show that the relative
// one grants nothing.
RenderConfig Section(std::string work_dir) {
  RenderConfig s;
  s.ssh_host = "gpu1";
  s.work_dir = std::move(work_dir);
  s.allowed_roots = {"/shared", "relative-roots-count-for-nothing"};
  return s;
}

// JobFolder cleans "." parts and trailing slashes, then the result must lie under workDir by whole
// path parts, so /wx is refused. Any ".." is refused even when it stays inside, as "a/../b" shows,
// unless the cleaned path lies under /shared: from /w, "../shared/x" passes. With an empty workDir
// a relative name stays relative, and a name beginning with "-" gains "./".
TEST(RenderPathsTest, WorkdirStaysUnderWorkDir) {
  const Case cases[] = {
      {"/w", "", "/w"},
      {"/w", "a", "/w/a"},
      {"/w", "a/./b/", "/w/a/b"},
      {"/w", "/w/a", "/w/a"},
      {"/w", "/w", "/w"},
      {"/w", "/etc", std::nullopt},
      {"/w", "/home/u/.ssh", std::nullopt},
      {"/w", "/wx", std::nullopt},
      {"/w", "../x", std::nullopt},
      {"/w", "a/../../x", std::nullopt},
      {"/w", "a/../b", std::nullopt},
      {"/w", ".ssh", std::nullopt},
      {"/w", "a/.config", std::nullopt},
      {"/w", "/w/.ssh", std::nullopt},
      {"/w", "a\nb", std::nullopt},
      {"/w", "/shared/x", "/shared/x"},
      {"/w", "/shared/.cache", "/shared/.cache"},
      {"/w", "/shared/../etc", std::nullopt},
      {"/w", "../shared/x", "/shared/x"},
      {"/w", "relative-roots-count-for-nothing", "/w/relative-roots-count-for-nothing"},
      // No workDir: the login folder, where .ssh and .bashrc live.
      {"", "", ""},
      {"", "jobs/1", "jobs/1"},
      // Never an option to the remote mkdir or cd.
      {"", "-m777", "./-m777"},
      {"", "-", "./-"},
      {"", ".ssh", std::nullopt},
      {"", "..", std::nullopt},
      {"", "/tmp/x", std::nullopt},
      {"", "/shared/x", "/shared/x"},
      {"render", "a", "render/a"},
      {"render", "/render/a", std::nullopt},
  };
  // For "a\nb" the message shows the newline escaped as \n, so that case expects the escaped form.
  for (const Case& c : cases) {
    auto got = JobFolder(Section(c.base), c.path);
    if (!c.want) {
      ASSERT_FALSE(got) << c.base << " + " << c.path << " gave " << *got;
      EXPECT_EQ(got.error().message,
                "render: workdir \"" + std::string(c.path == "a\nb" ? "a\\nb" : c.path) +
                    "\" is not a folder under the render section's workDir" + std::string(kWhy));
      continue;
    }
    ASSERT_TRUE(got) << c.base << " + " << c.path << ": " << got.error();
    EXPECT_EQ(*got, *c.want) << c.base << " + " << c.path;
  }
}

// Outputs are judged against the job's folder, not against workDir: /w/b/out.png is refused
// although it lies under the section's /w.
TEST(RenderPathsTest, OutputsStayInTheJobsFolder) {
  const Case cases[] = {
      {"/w/a", "out.png", "/w/a/out.png"},
      {"/w/a", "./frames/0001.png", "/w/a/frames/0001.png"},
      {"/w/a", "/w/a/out.png", "/w/a/out.png"},
      {"/w/a", "/w/b/out.png", std::nullopt},
      {"/w/a", "/etc/passwd", std::nullopt},
      {"/w/a", "../b/x", std::nullopt},
      {"/w/a", ".ssh/id_ed25519", std::nullopt},
      {"/w/a", "/shared/x.png", "/shared/x.png"},
      {"", "renders/x.png", "renders/x.png"},
      {"", ".ssh/id_ed25519", std::nullopt},
      {"", "/home/u/secret.txt", std::nullopt},
      {"jobs", "x.png", "jobs/x.png"},
      {"jobs", "../x.png", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = OutputPath(Section("/w"), c.base, c.path);
    if (!c.want) {
      ASSERT_FALSE(got) << c.base << " + " << c.path << " gave " << *got;
      EXPECT_EQ(got.error().message, "render: output \"" + c.path +
                                         "\" is outside the job's folder" + std::string(kWhy));
      continue;
    }
    ASSERT_TRUE(got) << c.base << " + " << c.path << ": " << got.error();
    EXPECT_EQ(*got, *c.want) << c.base << " + " << c.path;
  }
}

// Only a leading dot is refused; a dot inside a name, as in a.b, passes.
TEST(RenderPathsTest, HiddenInputNamesAreRefused) {
  EXPECT_TRUE(CheckInputName("scene.blend"));
  EXPECT_TRUE(CheckInputName("a.b"));
  for (std::string name : {".bashrc", ".profile", ".x"}) {
    auto st = CheckInputName(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message, "input name \"" + name + "\" begins with \".\"");
  }
}

}  // namespace
}  // namespace ludra::runner
