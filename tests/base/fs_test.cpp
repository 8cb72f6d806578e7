/*
 * Tests the fs helpers, each against a fresh temporary folder. It covers atomic and plain writes
 * with their modes, read errors and recursive folder creation. It also covers the sorted tree walk
 * with its callback actions, loop guard and depth bound, the environment folders and the program's
 * own path. Error messages take the form "op path: errno text", so most checks compare them whole.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ludra::fs {
namespace {

namespace stdfs = std::filesystem;

// The fixture gives each test its own temporary folder. dir_ is initialized from tmp_, so tmp_
// must stay declared first.
class FsTest : public ::testing::Test {
 protected:
  // The folders tests lock are opened again, so the temporary folder can go.
  void TearDown() override {
    // The error_code overload keeps a folder this test never made from throwing.
    std::error_code ec;
    // Only "ro" and "locked" are ever locked. Giving the owner full rights back lets the temporary
    // folder's removal descend into them.
    for (const char* locked : {"ro", "locked"}) {
      stdfs::permissions(at(locked), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    }
  }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  // Masks off the file-type bits, so a plain 0644 compares equal.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names in folder d, sorted.
  static std::vector<std::string> names(const std::string& d) {
    std::vector<std::string> out;
    // directory_iterator lists in no set order, hence the sort.
    for (const auto& e : stdfs::directory_iterator(d)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  ludra::testing::TempDir tmp_{"ludra-fs"};
  const std::string dir_ = tmp_.path();
};

// umask 022 shows that the requested mode wins: 0664 would become 0644 under the mask. The folder
// then holds only cfg.json, so no temporary outlived the rename.
TEST_F(FsTest, AtomicWriteSetsExactModeAndReplaces) {
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_file_atomic(at("cfg.json"), "{}", 0600));
  EXPECT_EQ(mode_of(at("cfg.json")), 0600u);
  // The requested mode wins over the umask and over the old file's mode.
  ASSERT_TRUE(write_file_atomic(at("cfg.json"), "new content", 0664));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(at("cfg.json")), 0664u);
  EXPECT_EQ(read_file(at("cfg.json")).value(), "new content");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"cfg.json"});
  ASSERT_TRUE(write_file_atomic(at("empty"), "", 0755));
  EXPECT_EQ(read_file(at("empty")).value(), "");
  EXPECT_EQ(mode_of(at("empty")), 0755u);
}

// The temporary is named ".name.tmp-" plus a suffix, in the target's own folder. The error names
// the step that failed: rename when the target is a folder, createtemp with a * pattern when no
// temporary can be made.
TEST_F(FsTest, AtomicWriteLeavesNoTemporaryOnFailure) {
  // The target is a folder: the rename fails after the temporary file was written.
  ASSERT_TRUE(make_dirs(at("target/inner"), 0755));
  auto st = write_file_atomic(at("target"), "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("rename " + dir_ + "/.target.tmp-"))
      << st.error().message;
  EXPECT_TRUE(st.error().message.ends_with(" " + at("target") + ": is a directory"))
      << st.error().message;
  EXPECT_EQ(names(dir_), std::vector<std::string>{"target"});

  // The folder does not exist: no temporary file can be made.
  st = write_file_atomic(at("missing/x"), "data", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "createtemp " + at("missing/.x.tmp-*") + ": no such file or directory");

  // A folder the writer may not write into (root may write anywhere, so only checked otherwise).
  if (::geteuid() != 0) {
    ASSERT_TRUE(make_dirs(at("ro"), 0755));
    ASSERT_TRUE(write_file(at("ro/f"), "old", 0644));
    ASSERT_EQ(::chmod(at("ro").c_str(), 0555), 0);
    st = write_file_atomic(at("ro/f"), "new", 0644);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "createtemp " + at("ro/.f.tmp-*") + ": permission denied");
    EXPECT_EQ(names(at("ro")), std::vector<std::string>{"f"});
    EXPECT_EQ(read_file(at("ro/f")).value(), "old");
  }
}

// A missing file fails at open with not_found. A folder opens but fails at read with "is a
// directory", which is not not_found.
TEST_F(FsTest, ReadFileErrors) {
  auto r = read_file(at("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + at("nope") + ": no such file or directory");
  EXPECT_TRUE(r.error().is_not_found());
  r = read_file(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + dir_ + ": is a directory");
  EXPECT_FALSE(r.error().is_not_found());
}

// Unlike the atomic write, write_file applies the mode only on creation. 0666 under umask 022
// gives 0644, and a later write keeps the chmod'ed 0600.
TEST_F(FsTest, WriteFileKeepsModeOfExistingFile) {
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_file(at("f"), "one", 0666));
  EXPECT_EQ(mode_of(at("f")), 0644u);  // the umask applies on creation
  ASSERT_EQ(::chmod(at("f").c_str(), 0600), 0);
  ASSERT_TRUE(write_file(at("f"), "two", 0644));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(at("f")), 0600u);
  EXPECT_EQ(read_file(at("f")).value(), "two");
  auto st = write_file(at("no/f"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + at("no/f") + ": no such file or directory");
}

// umask 0 lets the folders get exactly 0750. A trailing slash, "." or an existing folder all
// succeed. A file on the path fails with mkdir naming that file, even when it is only a parent.
TEST_F(FsTest, MakeDirs) {
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(make_dirs(at("a/b/c/"), 0750));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(at("a")), 0750u);
  EXPECT_EQ(mode_of(at("a/b/c")), 0750u);
  EXPECT_TRUE(make_dirs(at("a/b"), 0755));  // exists already
  EXPECT_TRUE(make_dirs(at("a/b/."), 0755));
  ASSERT_TRUE(write_file(at("a/file"), "", 0644));
  auto st = make_dirs(at("a/file"), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "mkdir " + at("a/file") + ": not a directory");
  st = make_dirs(at("a/file/sub"), 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "mkdir " + at("a/file") + ": not a directory");
}

// Entries come in byte order: "B" before "a", and the contents of a/ before "a.txt". Each folder
// comes before its contents. A link is reported as a symlink and not followed, so "outside" is
// never reached, and skip_git drops ".git" with everything below it.
TEST_F(FsTest, WalkSortsSkipsGitAndFollowsNoLinks) {
  ASSERT_TRUE(make_dirs(at("t/B"), 0755));
  ASSERT_TRUE(make_dirs(at("t/a/.git/objects"), 0755));
  ASSERT_TRUE(make_dirs(at("t/z/deep"), 0755));
  ASSERT_TRUE(make_dirs(at("outside"), 0755));
  for (const char* f :
       {"t/a/x.txt", "t/a/.git/HEAD", "t/B/b", "t/a.txt", "t/z/deep/f", "outside/secret"}) {
    ASSERT_TRUE(write_file(at(f), "x", 0644));
  }
  ASSERT_EQ(::symlink(at("outside").c_str(), at("t/link").c_str()), 0);

  std::vector<std::string> seen;
  // Tags each path relative to dir_, adding "/" for folders and "@" for links.
  auto record = [&](const WalkEntry& e) {
    std::string tag = e.path.substr(dir_.size() + 1);
    if (e.is_dir()) tag += "/";
    if (e.type == WalkEntry::Type::symlink) tag += "@";
    seen.push_back(tag);
    return WalkAction::next;
  };
  walk(at("t"), record, {.skip_git = true});
  EXPECT_EQ(seen, (std::vector<std::string>{"t/", "t/B/", "t/B/b", "t/a/", "t/a/x.txt", "t/a.txt",
                                            "t/link@", "t/z/", "t/z/deep/", "t/z/deep/f"}));

  // Without the option ".git" is walked; skip_dir and stop cut the walk short.
  seen.clear();
  // skip_dir on B hides b but the walk goes on; stop on HEAD ends it at once, so nothing after
  // HEAD appears.
  walk(at("t"), [&](const WalkEntry& e) {
    record(e);
    if (e.name == "B") return WalkAction::skip_dir;
    if (e.name == "HEAD") return WalkAction::stop;
    return WalkAction::next;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"t/", "t/B/", "t/a/", "t/a/.git/", "t/a/.git/HEAD"}));
}

// A root that cannot be lstat'ed is reported once with that error. A folder that cannot be listed
// is visited twice: first as a folder, then carrying the open error.
TEST_F(FsTest, WalkReportsUnreadableEntries) {
  std::vector<std::string> errors;
  walk(at("absent"), [&](const WalkEntry& e) {
    if (e.error) errors.push_back(e.error->message);
    return WalkAction::next;
  });
  EXPECT_EQ(errors,
            std::vector<std::string>{"lstat " + at("absent") + ": no such file or directory"});

  if (::geteuid() != 0) {
    ASSERT_TRUE(make_dirs(at("locked"), 0755));
    ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
    errors.clear();
    int visits = 0;
    walk(at("locked"), [&](const WalkEntry& e) {
      ++visits;
      if (e.error) errors.push_back(e.error->message);
      return WalkAction::next;
    });
    EXPECT_EQ(visits, 2);  // once, then again with the listing failure
    EXPECT_EQ(errors, std::vector<std::string>{"open " + at("locked") + ": permission denied"});
  }
}

// A root the kernel reads as ".." of where the walk thinks it is: every folder below names the
// same folder again, and the walk once recursed until the stack ran out. It lists each folder once.
TEST_F(FsTest, WalkNeverEntersAFolderTwice) {
  ASSERT_TRUE(make_dirs(at("t/a"), 0755));
  ASSERT_TRUE(write_file(at("t/f"), "x", 0644));
  // The NUL byte makes system calls stop at "t/a/..", which is t, whatever is joined after it. So
  // the child "a" opens t again and is refused as a loop.
  std::string root = at("t/a") + "/..";
  root.push_back('\0');
  std::vector<std::string> seen;
  walk(root, [&](const WalkEntry& e) {
    if (e.path != root) seen.push_back(e.name + (e.error ? " " + e.error->message : ""));
    return WalkAction::next;
  });
  // "a" under that root is "t" again: reported, not listed.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "a", "a open " + root + "/a: too many levels of symbolic links", "f"}));
}

// A tree deeper than the bound is walked down to it; the folder there is reported, not listed.
TEST_F(FsTest, WalkStopsAtItsDepthBound) {
  // The chain is kMaxWalkDepth + 5 levels deep, so only the bound can stop the walk. Depth counts
  // slashes past dir_'s, with the root at 0. The one error at the bound uses ELOOP's text, as a
  // loop does.
  std::string deep = at("d");
  for (int i = 0; i < kMaxWalkDepth + 5; ++i) deep += "/d";
  ASSERT_TRUE(make_dirs(deep, 0755));
  int deepest = 0;
  std::vector<std::string> errors;
  walk(at("d"), [&](const WalkEntry& e) {
    int depth = static_cast<int>(std::count(e.path.begin(), e.path.end(), '/')) -
                static_cast<int>(std::count(dir_.begin(), dir_.end(), '/')) - 1;
    deepest = std::max(deepest, depth);
    if (e.error) errors.push_back(e.error->message);
    return WalkAction::next;
  });
  EXPECT_EQ(deepest, kMaxWalkDepth);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(": too many levels of symbolic links")) << errors[0];
}

TEST(Fs, EnvironmentFolders) {
  // ScopedEnv puts the variables back when it ends. An empty HOME counts as not defined, and
  // temp_dir falls back to /tmp when TMPDIR is unset.
  ludra::testing::ScopedEnv env;
  env.Set("HOME", "/home/op");
  EXPECT_EQ(home_dir().value(), "/home/op");
  env.Set("HOME", "");
  ASSERT_FALSE(home_dir());
  EXPECT_EQ(home_dir().error().message, "$HOME is not defined");
  env.Set("TMPDIR", "/var/t");
  EXPECT_EQ(temp_dir(), "/var/t");
  env.Unset("TMPDIR");
  EXPECT_EQ(temp_dir(), "/tmp");
}

// self_exe gives an absolute path equal to the resolved program_invocation_name, and the same
// value on a second call. realpath allocates its result, hence the free.
TEST(Fs, SelfExeIsThisTestProgram) {
  auto exe = self_exe();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->starts_with("/"));
  char* resolved = ::realpath(program_invocation_name, nullptr);
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(*exe, resolved);
  std::free(resolved);
  EXPECT_EQ(self_exe().value(), *exe);
}

}  // namespace
}  // namespace ludra::fs
