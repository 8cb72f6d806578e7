// Confinement of tool paths to the work folder: names that climb out, links that lead out (the
// last element included, dangling or not), and links swapped in after the check.
#include "executor/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fs.h"
#include "executor/tools.h"
#include "executor_fixture.h"

namespace ludra::executor {
namespace {

namespace stdfs = std::filesystem;
using testing::TempTree;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Write("ws/src/main.go", "package main\n");
    tree_.Write("ws/file.txt", "x");
    tree_.Write("outside/secret.txt", "secret");
    tree_.Link("ws/link_in", "src");
    tree_.Link("ws/link_out", tree_.Path("outside"));
    tree_.Link("ws/rel_out", "../outside/secret.txt");
    tree_.Link("ws/dangling_out", tree_.Path("outside/new.txt"));
    tree_.Link("ws/dangling_in", "src/later.go");
    tree_.Link("ws/chain", "link_out");
    tree_.Link("ws/loop", "loop");
    tree_.Link("ws/src/up", "../..");
    ws_ = tree_.Path("ws");
  }

  TempTree tree_;
  std::string ws_;
};

TEST_F(PathsTest, ResolvesInsideTheWorkFolder) {
  struct Case {
    std::string in;
    std::string want;  // relative to the work folder
  } cases[] = {
      {"file.txt", "file.txt"},
      {"./src/../file.txt", "file.txt"},
      {"new/dir/file.txt", "new/dir/file.txt"},  // nothing of it exists yet
      {"link_in/main.go", "link_in/main.go"},    // the cleaned name, not the link's target
      {"link_in", "link_in"},
      {"dangling_in", "dangling_in"},  // a link to a file not written yet, inside
      {"..foo", "..foo"},
      {".", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolvePath(ws_, c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
    EXPECT_EQ(*got, c.want.empty() ? ws_ : ws_ + "/" + c.want) << c.in;
  }
}

TEST_F(PathsTest, RefusesEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "path cannot be empty"},
      {"/etc/passwd", R"(path "/etc/passwd" is absolute)"},
      {"../outside/secret.txt", R"(path "../outside/secret.txt" escapes the workspace)"},
      {"src/../../x", R"(path "src/../../x" escapes the workspace)"},
      {"link_out", R"(path "link_out" escapes the workspace via a symlink)"},
      {"link_out/secret.txt", R"(path "link_out/secret.txt" escapes the workspace via a symlink)"},
      {"link_out/new/deep.txt",
       R"(path "link_out/new/deep.txt" escapes the workspace via a symlink)"},
      {"rel_out", R"(path "rel_out" escapes the workspace via a symlink)"},
      {"dangling_out", R"(path "dangling_out" escapes the workspace via a symlink)"},
      {"chain", R"(path "chain" escapes the workspace via a symlink)"},
      {"src/up/outside/secret.txt",
       R"(path "src/up/outside/secret.txt" escapes the workspace via a symlink)"},
  };
  for (const auto& c : cases) {
    auto got = ResolvePath(ws_, c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " resolved to " << *got;
    EXPECT_EQ(got.error().message, c.want) << c.in;
  }
}

TEST_F(PathsTest, LookupFailuresAreEvaluateErrors) {
  auto below_file = ResolvePath(ws_, "file.txt/x");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().message,
            "evaluate \"" + ws_ + "/file.txt/x\": lstat " + ws_ + "/file.txt/x: not a directory");
  auto loop = ResolvePath(ws_, "loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().message.find("too many levels of symbolic links"), std::string::npos)
      << loop.error();
}

TEST_F(PathsTest, WorkFolderBehindALinkIsResolved) {
  tree_.Link("ws_alias", "ws");
  auto got = ResolvePath(tree_.Path("ws_alias"), "src/main.go");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, ws_ + "/src/main.go");
  // The alias is the root now, so its own links are judged against the real folder.
  auto out = ResolvePath(tree_.Path("ws_alias"), "link_out");
  EXPECT_FALSE(out.has_value());
}

TEST_F(PathsTest, RelativeWorkFolderIsTakenFromTheCurrentFolder) {
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(tree_.root().c_str()), 0);
  auto got = ResolvePath("ws", "file.txt");
  ASSERT_EQ(::chdir(before), 0);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, ws_ + "/file.txt");
}

// A file checked while it was harmless and replaced by a link before the open: the open refuses
// the link instead of following it out.
TEST_F(PathsTest, LinkSwappedInAfterTheCheckIsNotFollowed) {
  auto wp = Resolve(ws_, "file.txt");
  ASSERT_TRUE(wp.has_value()) << wp.error();
  stdfs::remove(ws_ + "/file.txt");
  tree_.Link("ws/file.txt", tree_.Path("outside/secret.txt"));

  auto fd = OpenBeneath(*wp, O_WRONLY | O_TRUNC);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().message, "open " + ws_ + "/file.txt: too many levels of symbolic links");
  EXPECT_EQ(tree_.Read("outside/secret.txt"), "secret");
}

TEST_F(PathsTest, FolderSwappedForALinkAfterTheCheckIsNotEntered) {
  auto wp = Resolve(ws_, "sub/new.txt");
  ASSERT_TRUE(wp.has_value()) << wp.error();
  tree_.Link("ws/sub", tree_.Path("outside"));

  auto dir = OpenParent(*wp, true);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message, "mkdir " + ws_ + "/sub: not a directory");
  EXPECT_FALSE(stdfs::exists(tree_.Path("outside/new.txt")));
}

TEST_F(PathsTest, OpenParentCreatesMissingFolders) {
  auto wp = Resolve(ws_, "a/b/c.txt");
  ASSERT_TRUE(wp.has_value()) << wp.error();
  auto dir = OpenParent(*wp, true);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_TRUE(stdfs::is_directory(ws_ + "/a/b"));
  EXPECT_EQ(LeafName(*wp), "c.txt");

  auto missing = Resolve(ws_, "x/y.txt");
  ASSERT_TRUE(missing.has_value());
  auto no = OpenParent(*missing, false);
  ASSERT_FALSE(no.has_value());
  EXPECT_EQ(no.error().message, "open " + ws_ + "/x/y.txt: no such file or directory");
}

// Content past the cap is refused before it is held in memory, whether the size is known up
// front (a file, sparse or not) or only while reading (a pipe).
TEST(ReadAllTest, StopsAtTheCap) {
  TempTree tree;
  struct Case {
    std::string label;
    uintmax_t size;
    bool through_pipe;
    bool fits;
  };
  const Case cases[] = {
      {"sparse file of 64 GiB", uintmax_t{64} << 30, false, false},
      {"file at the cap", kMaxReadAll, false, true},
      {"file one byte over", kMaxReadAll + 1, false, false},
      {"pipe at the cap", kMaxReadAll, true, true},
      {"pipe one byte over", kMaxReadAll + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fd fd;
    std::jthread writer;
    if (c.through_pipe) {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      fd = Fd(p[0]);
      writer = std::jthread([out = Fd(p[1]), n = c.size] {
        const std::string chunk(65536, 'x');
        for (uintmax_t left = n; left > 0;) {
          const size_t part = static_cast<size_t>(std::min<uintmax_t>(left, chunk.size()));
          if (!WriteAll(out.get(), std::string_view(chunk).substr(0, part), "pipe")) return;
          left -= part;
        }
      });
    } else {
      tree.Sparse("f", c.size);
      fd = Fd(::open(tree.Path("f").c_str(), O_RDONLY | O_CLOEXEC));
    }
    auto got = ReadAll(fd.get(), "/w/f");
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "read /w/f: file too large (over 10 MiB)");
    }
  }
}

}  // namespace
}  // namespace ludra::executor
