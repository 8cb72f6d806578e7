// A git sandbox for tests: a temporary HOME with its own global git configuration (a committer
// identity, "main" as the first branch), TMPDIR inside the sandbox, a bare repository as "origin"
// and a clone of it whose "main" holds one commit. The environment is restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/proc.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ludra::testing {

class GitSandbox {
 public:
  GitSandbox() {
    std::filesystem::create_directories(dir_.file("home"));
    std::filesystem::create_directories(dir_.file("tmp"));
    if (::geteuid() == 0) {
      // A root runner's box is an unprivileged user, which must pass the folders on the way to
      // the work folder and the repository (and nothing more).
      for (const std::string& d : {dir_.path(), dir_.file("tmp")}) {
        std::filesystem::permissions(
            d, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
            std::filesystem::perm_options::add);
      }
    }
    env_.Set("HOME", dir_.file("home"));
    env_.Set("TMPDIR", dir_.file("tmp"));
    env_.Set("GIT_CONFIG_GLOBAL", dir_.file("home/gitconfig"));
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    EXPECT_TRUE(fs::write_file(dir_.file("home/gitconfig"),
                               "[user]\n\tname = Test Runner\n\temail = runner@example.test\n"
                               "[init]\n\tdefaultBranch = main\n",
                               0600));
    origin_ = dir_.file("origin.git");
    repo_ = dir_.file("repo");
    Git(root(), {"init", "-q", "--bare", origin_});
    Git(root(), {"init", "-q", repo_});
    Write(repo_, "README.md", "hello\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "init"});
    Git(repo_, {"remote", "add", "origin", origin_});
    Git(repo_, {"push", "-q", "origin", "main"});
  }

  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  const std::string& root() const { return dir_.path(); }
  const std::string& origin() const { return origin_; }  // bare, the clone's "origin"
  const std::string& repo() const { return repo_; }      // the clone
  std::string tmp() const { return dir_.file("tmp"); }

  // Runs git in dir and gives its trimmed output; a failure fails the test.
  std::string Git(const std::string& dir, std::vector<std::string> args) const {
    auto out = TryGit(dir, std::move(args));
    EXPECT_TRUE(out.has_value()) << "git failed in " << dir;
    return out.value_or("");
  }
  // The trimmed output, or nothing when git failed.
  std::optional<std::string> TryGit(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    proc::Options opts;
    opts.dir = dir;
    auto out = proc::run(args, opts);
    if (!out || !out->success()) return std::nullopt;
    std::string s = out->output;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  bool OriginHas(const std::string& branch) const {
    return TryGit(origin_, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).has_value();
  }
  bool RepoHas(const std::string& branch) const {
    return TryGit(repo_, {"rev-parse", "--verify", "-q", "refs/heads/" + branch}).has_value();
  }

  static void Write(const std::string& dir, const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    EXPECT_TRUE(fs::write_file(dir + "/" + name, content, 0644));
  }

  // A second clone of origin, for commits that reach origin behind the repository's back.
  std::string OtherClone() const {
    std::string dir = dir_.file("other");
    if (!std::filesystem::exists(dir)) Git(root(), {"clone", "-q", origin_, dir});
    return dir;
  }

  // The worktree folders left in TMPDIR.
  std::vector<std::string> LeftoverWorktrees() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp())) {
      if (e.path().filename().string().starts_with("ludra-wt-")) out.push_back(e.path());
    }
    return out;
  }

 private:
  TempDir dir_{"ludra-git"};
  ScopedEnv env_;  // after dir_: the environment is back before the folder goes
  std::string origin_;
  std::string repo_;
};

}  // namespace ludra::testing
