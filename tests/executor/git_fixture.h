// A git sandbox for tests: a temporary HOME with its own global git configuration (a committer
// identity, "main" as the first branch), TMPDIR inside the sandbox, a bare repository as "origin"
// and a clone of it whose "main" holds one commit. The environment is restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/proc.h"

namespace ludra::testing {

class GitSandbox {
 public:
  GitSandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ludra-git-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/tmp");
    Set("HOME", root_ + "/home");
    Set("TMPDIR", root_ + "/tmp");
    Set("GIT_CONFIG_GLOBAL", root_ + "/home/gitconfig");
    Set("GIT_CONFIG_NOSYSTEM", "1");
    EXPECT_TRUE(fs::write_file(root_ + "/home/gitconfig",
                               "[user]\n\tname = Test Runner\n\temail = runner@example.test\n"
                               "[init]\n\tdefaultBranch = main\n",
                               0600));
    origin_ = root_ + "/origin.git";
    repo_ = root_ + "/repo";
    Git(root_, {"init", "-q", "--bare", origin_});
    Git(root_, {"init", "-q", repo_});
    Write(repo_, "README.md", "hello\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "init"});
    Git(repo_, {"remote", "add", "origin", origin_});
    Git(repo_, {"push", "-q", "origin", "main"});
  }

  ~GitSandbox() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  const std::string& root() const { return root_; }
  const std::string& origin() const { return origin_; }  // bare, the clone's "origin"
  const std::string& repo() const { return repo_; }      // the clone
  std::string tmp() const { return root_ + "/tmp"; }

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
    std::string dir = root_ + "/other";
    if (!std::filesystem::exists(dir)) Git(root_, {"clone", "-q", origin_, dir});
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
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::string root_;
  std::string origin_;
  std::string repo_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ludra::testing
