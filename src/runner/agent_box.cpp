#include "runner/agent_box.h"

#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"

namespace ludra::runner {

namespace {

// Files and folders under the home folder that hold credentials or the runner's own state.
constexpr const char* kHomeSecrets[] = {
    ".ludra",
    ".ssh",
    ".gnupg",
    ".netrc",
    ".git-credentials",
    ".config/git/credentials",
    ".aws",
    ".azure",
    ".config/gcloud",
    ".config/gh",
    ".docker",
    ".kube",
    ".npmrc",
    ".pypirc",
    ".cargo/credentials",
    ".cargo/credentials.toml",
};

std::string Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : path::clean(abs.string());
}

}  // namespace

std::vector<std::string> HiddenPaths(const std::vector<std::string>& private_files) {
  std::vector<std::string> hidden;
  for (const std::string& f : private_files) {
    if (!f.empty()) hidden.push_back(path::dir(Absolute(f)));
  }
  if (auto home = fs::home_dir(); home && !home->empty()) {
    for (const char* name : kHomeSecrets) hidden.push_back(path::join(*home, name));
  }
  return hidden;
}

std::string BoxRefusal(const std::string& why, const std::string& config_name) {
  return "refusing execute tasks: the agent's commands cannot run in a box (" + why +
         "); install the package bubblewrap (bwrap), or set \"sandbox\": false in the executor "
         "section of " +
         config_name + " to run them without one";
}

AgentBox PrepareAgentBox(const ExecutorConfig& section,
                         const std::vector<std::string>& private_files) {
  const std::string config_name =
      private_files.empty() ? "runner.json" : path::base(private_files.front());
  AgentBox out;
  executor::Box box;
  box.pass_env.assign(section.pass_env.begin(), section.pass_env.end());
  if (!section.Sandbox()) {
    log::line("executor: \"sandbox\": false in " + config_name +
              ": the agent's commands run without a box, with every right of this user");
    out.box = std::move(box);
    return out;
  }
  box.hidden = HiddenPaths(private_files);
  auto bwrap = proc::look_path("bwrap");
  if (!bwrap) {
    out.refusal = BoxRefusal(bwrap.error().message, config_name);
  } else {
    box.bwrap = *bwrap;
    if (auto st = executor::ProbeBox(box); !st) {
      out.refusal = BoxRefusal(st.error().message, config_name);
    }
  }
  if (!out.refusal.empty()) {
    log::line("executor: " + out.refusal);
    return out;
  }
  log::line("executor: the agent's commands run in a box (" + box.bwrap + ")");
  out.box = std::move(box);
  return out;
}

}  // namespace ludra::runner
