// What the end-to-end tests of the real runner put around it: the few answers it needs from a
// coordinator, on a recording fake server, and an environment whose home, temporary folder and
// git settings lie in a git sandbox rather than on this machine.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "executor/git_fixture.h"
#include "fakes/fake_http.h"

namespace ludra::e2e {

// coord answers as the coordinator: the worker's and the endpoint's ids, task (a task's JSON)
// on the first poll unless task is empty, and 204 to everything else.
inline void AnswerAsCoordinator(fakes::FakeHttp& coord, std::string task = "") {
  auto handed_out = std::make_shared<std::atomic<bool>>(task.empty());
  coord.otherwise([handed_out, task = std::move(task)](const fakes::RecordedRequest& r) {
    fakes::ScriptedResponse s;
    s.content_type = "application/json";
    if (r.path == "/workers/register") {
      s.body = R"({"id":"w-1"})";
    } else if (r.path == "/endpoints") {
      s.body = R"({"id":"e-1"})";
    } else if (r.path == "/next" && !handed_out->exchange(true)) {
      s.body = task;
    } else {
      s.status = 204;
    }
    return s;
  });
}

// A runner's environment inside git's sandbox, plus extra.
inline std::vector<std::string> SandboxEnv(const testing::GitSandbox& git,
                                           const std::string& path = "/usr/bin:/bin",
                                           std::vector<std::string> extra = {}) {
  const std::string home = git.root() + "/home";
  std::vector<std::string> env = {"HOME=" + home, "PATH=" + path, "TMPDIR=" + git.tmp(),
                                  "GIT_CONFIG_GLOBAL=" + home + "/gitconfig",
                                  "GIT_CONFIG_NOSYSTEM=1"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace ludra::e2e
