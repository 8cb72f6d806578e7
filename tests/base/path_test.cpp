/*
 * Tests the path helpers of ludra::path against tables of inputs and expected results. clean,
 * join, base, dir and ext normalise and split paths; rel and within relate two paths;
 * has_hidden_element and has_parent_element inspect single elements. Every expectation is about
 * strings, and no test creates or reads a file.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ludra::path {
namespace {

TEST(Path, Clean) {
  // An empty path cleans to ".". A ".." right under the root is dropped ("/.." gives "/"), but
  // leading ".." on a relative path stays ("a/b/../../.." gives ".."). Names that merely start
  // with dots, like "..." or "..a", are ordinary elements.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../a/../b", "../../b"},
      {"a/../..", ".."},
      {"a//b/../c/", "a/c"},
      {"a/./b/.", "a/b"},
      {"a/b/../../..", ".."},
      {"/a/b/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"./a", "a"},
      {"a/", "a"},
      {"...", "..."},
      {"..a/b", "..a/b"},
      {"a/..b", "a/..b"},
      {"/a/.b/./c", "/a/.b/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << "clean(\"" << in << "\")";
}

// join skips empty elements and cleans the result, so {"/root", "..", "etc"} gives "/etc". Yet
// join("", "") gives "", not the "." that clean("") would give.
TEST(Path, JoinBaseDirExt) {
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "/b/"), "a/b");
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join({"/root", "..", "etc"}), "/etc");
  EXPECT_EQ(join({"a", "", "b"}), "a/b");

  // ext starts at the last dot of the base name, so ".bashrc" is entirely extension. "a.d/b" has
  // none because its dot sits in the directory.
  const std::vector<std::vector<std::string>> cases = {
      // path, base, dir, ext
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"///", "/", "/", ""},
      {"a", "a", ".", ""},
      {"/a", "a", "/", ""},
      {"a/b/", "b", "a/b", ""},
      {"a/b.tar.gz", "b.tar.gz", "a", ".gz"},
      {"a.d/b", "b", "a.d", ""},
      {"x/.bashrc", ".bashrc", "x", ".bashrc"},
      {"a//b//c", "c", "a/b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(base(c[0]), c[1]);
    EXPECT_EQ(dir(c[0]), c[2]);
    EXPECT_EQ(ext(c[0]), c[3]);
  }
  EXPECT_TRUE(is_abs("/a"));
  EXPECT_FALSE(is_abs("a/b"));
  EXPECT_FALSE(is_abs(""));
}

TEST(Path, Rel) {
  struct Case {
    // No success case here expects an empty result, so an empty want can stand for an error.
    std::string base, target, want;  // want "" means an error
  };
  // For base "a/b" and target "c/d", rel climbs two ".." and then descends, giving "../../c/d".
  // Elements are compared whole, so "a/bc" is not under "a/b". A base with leading ".." the target
  // lacks, or an absolute and a relative pair, is an error.
  const std::vector<Case> cases = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "a/b/c", "c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a", ".."},
      {"a/b/c", "a", "../.."},
      {"a/b", "c/d", "../../c/d"},
      {"a", "a/b/c", "b/c"},
      {"a/b", "a/bc", "../bc"},
      {".", "a/b", "a/b"},
      {"", "a", "a"},
      {"..", "a", ""},
      {"../a", "b", ""},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/a", "/a/../b", "../b"},
      {"/root", "/rootx", "../rootx"},
      {"/a", "b", ""},
      {"a", "/b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    auto r = rel(c.base, c.target);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Path, Within) {
  struct Case {
    std::string root, p;
    bool want;
  };
  // The path is cleaned before the comparison, so "/root/a/../.." becomes "/" and lies outside.
  // "/rootx" fails because whole elements are compared, and "..foo" is a name, not a step up.
  const std::vector<Case> cases = {
      {"/root", "/root", true},
      {"/root", "/root/", true},
      {"/root", "/root/a/b", true},
      {"/root", "/root/..foo", true},
      {"/root", "/root/a/../..", false},
      {"/root", "/rootx", false},
      {"/root", "/", false},
      {"/root", "/other/root", false},
      {"/", "/anything", true},
      {"/root", "relative", false},
      {"work", "work/x", true},
      {"work", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(within(c.root, c.p), c.want) << c.root << " / " << c.p;
  }
}

TEST(Path, HiddenAndParentElements) {
  struct Case {
    std::string p;
    bool hidden, parent;
  };
  // An element counts as hidden when it starts with a dot and is neither "." nor "..". A trailing
  // dot ("b.") does not count. Only an element exactly ".." is a parent element.
  const std::vector<Case> cases = {
      {"a/b", false, false},     {"", false, false},
      {".", false, false},       {"./a/.", false, false},
      {"a/b.", false, false},    {".env", true, false},
      {"a/.git/b", true, false}, {"/abs/.hidden", true, false},
      {"a/..b", true, false},    {"...", true, false},
      {"..", false, true},       {"a/../b", false, true},
      {"a/..", false, true},     {"a//..//.x", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_hidden_element(c.p), c.hidden) << c.p;
    EXPECT_EQ(has_parent_element(c.p), c.parent) << c.p;
  }
}

}  // namespace
}  // namespace ludra::path
