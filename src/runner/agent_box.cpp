/*
 * Turns the runner's executor section into the box its agent's commands run in, or into the reason
 * execute work is refused. PrepareAgentBox drives the rest. It copies the passed environment and
 * returns an unboxed result when boxes are off. Otherwise it sets the root user mapping, the paths
 * from HiddenPaths, the folders from HomeFolders and the limits, which SetMemoryBound adjusts
 * through BoxLimitsWithin. It then looks up bwrap, setpriv, prlimit and pasta on PATH and probes
 * the box once. The first failure becomes the refusal, and the box is handed out only when none
 * occurred.
 */
#include "runner/agent_box.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/proc.h"
#include "executor/box_cgroup.h"

namespace ludra::runner {

namespace {

// A path that cannot be made absolute is returned unchanged; otherwise it is resolved against the
// working folder and cleaned.
std::string Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : path::clean(abs.string());
}

uint64_t MachineMemory() {
  // 0 when the system cannot tell its page count or page size; BoxLimitsWithin then leaves the
  // limits as configured.
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

}  // namespace

void SetMemoryBound(executor::Box& box) {
  const uint64_t mib = uint64_t{1} << 20;
  // With a cgroup, memory_bytes bounds all processes of a command together, so the limits are kept
  // as configured.
  if (executor::CgroupPlaceHere().usable()) {
    box.own_cgroup = true;
    log::line("executor: each box command runs in a cgroup of its own under " +
              executor::CgroupPlaceHere().memory + ": " +
              std::to_string(box.limits.memory_bytes / mib) +
              " MiB of memory for all its processes together (shared memory and tmpfs counted), " +
              std::to_string(box.limits.processes) + " processes");
    return;
  }
  // Each process's data is bounded alone: the processes together stay within the machine.
  const uint64_t machine = MachineMemory();
  BoxLimitsWithin(box.limits, machine);
  log::line("executor: no cgroup can be made here: each process of a box command may hold " +
            std::to_string(box.limits.memory_bytes / mib) + " MiB of data, " +
            std::to_string(box.limits.processes) +
            " processes at once; shared memory is not bounded but by the tmpfs sizes");
}

void BoxLimitsWithin(executor::BoxLimits& limits, uint64_t machine) {
  constexpr uint64_t kFewestProcesses = 16;
  if (machine == 0 || limits.memory_bytes == 0 || limits.processes == 0) return;
  // Example: machine 16 GiB, memory_bytes 4 GiB, processes 256. Here 16/4 = 4 is raised to the
  // floor 16, so processes becomes 16, and each one's data becomes 16 GiB / 16 = 1 GiB. With 64
  // GiB, 1 GiB and 32, nothing changes. processes cannot be 0 in the division below, because of
  // the early return and the floor.
  limits.processes =
      std::min(limits.processes, std::max(kFewestProcesses, machine / limits.memory_bytes));
  limits.memory_bytes = std::min(limits.memory_bytes, machine / limits.processes);
}

std::vector<std::string> HiddenPaths(const std::vector<std::string>& private_files, bool root,
                                     const std::string& etc) {
  std::vector<std::string> hidden;
  for (const std::string& f : private_files) {
    // The folder of each private file is hidden, not only the file, so what is kept beside the
    // configuration is hidden too; empty names are skipped.
    if (!f.empty()) hidden.push_back(path::dir(Absolute(f)));
  }
  if (!root) return hidden;
  fs::walk(etc, [&](const fs::WalkEntry& e) {
    // Symbolic links and entries the walk could not read are passed over; lstat then checks the
    // entry itself, not a target.
    if (e.error || e.type == fs::WalkEntry::Type::symlink) return fs::WalkAction::next;
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0) return fs::WalkAction::next;
    if ((st.st_mode & S_IROTH) == 0) {
      hidden.push_back(e.path);
      // A folder others may not read is hidden whole and not walked into; a readable folder is
      // walked.
      return e.is_dir() ? fs::WalkAction::skip_dir : fs::WalkAction::next;
    }
    return fs::WalkAction::next;
  });
  return hidden;
}

std::vector<std::string> HomeFolders(const StrList& listed, const std::string& home) {
  std::vector<std::string> out;
  for (const std::string& f : listed) {
    std::string abs = path::is_abs(f) ? path::clean(f) : path::join(home, f);
    // Every entry is refused when home is unknown; home itself is refused too, so only folders
    // strictly below it are shown.
    if (home.empty() || abs == path::clean(home) || !path::within(home, abs)) {
      log::line("executor: \"homeFolders\": " + fmt::quote(f) +
                " is not a folder below the home folder; not shown in the box");
      continue;
    }
    out.push_back(std::move(abs));
  }
  return out;
}

std::string BoxRefusal(const std::string& why, const std::string& config_name) {
  return "refusing execute tasks: the agent's commands cannot run in a box (" + why +
         "); install the package bubblewrap (bwrap), or set \"sandbox\": false in the executor "
         "section of " +
         config_name + " to run them without one";
}

AgentBox PrepareAgentBox(const ExecutorConfig& section,
                         const std::vector<std::string>& private_files) {
  // The first private file is the configuration; its base name appears in every message, and
  // runner.json does when none is given.
  const std::string config_name =
      private_files.empty() ? "runner.json" : path::base(private_files.front());
  AgentBox out;
  executor::Box box;
  // The environment to pass is set before the sandbox check, so it holds for unboxed commands as
  // well.
  box.pass_env.assign(section.pass_env.begin(), section.pass_env.end());
  if (!section.Sandbox()) {
    log::line("executor: \"sandbox\": false in " + config_name +
              ": the agent's commands run without a box, with every right of this user");
    out.box = std::move(box);
    return out;
  }
  const bool root = ::geteuid() == 0;
  // As root the box's user is 65534 inside and outside, and setpriv becomes required below.
  if (root) {
    log::line(
        "executor: the runner runs as root: the agent's commands run in a box as the "
        "unprivileged user 65534 (nobody), inside and outside, without capabilities; the "
        "worktree is handed to that user, which must be able to reach the temporary folder; run "
        "the runner as a user of its own");
    box.uid = "65534";
    box.host_user = "65534";
  }
  box.hidden = HiddenPaths(private_files, root);
  // Without a known absolute home folder, box.home stays empty and no home folders are shown.
  if (auto home = fs::home_dir(); home && path::is_abs(*home)) {
    box.home = path::clean(*home);
    box.home_folders = HomeFolders(section.home_folders, box.home);
  }
  box.limits = {section.BoxTmpBytes(), section.BoxMemoryBytes(), section.BoxProcesses()};
  // This runs before the tools are looked up, so its log line appears even when execute work is
  // then refused.
  SetMemoryBound(box);
  // prlimit is optional: when it is absent, box.prlimit stays empty and no refusal follows.
  if (auto prlimit = proc::look_path("prlimit"); prlimit) box.prlimit = *prlimit;
  auto bwrap = proc::look_path("bwrap");
  auto setpriv = proc::look_path("setpriv");
  if (!bwrap) {
    out.refusal = BoxRefusal(bwrap.error().message, config_name);
  } else if (root && !setpriv) {
    out.refusal =
        "refusing execute tasks: a root runner makes the agent's box as an "
        "unprivileged user, and setpriv is missing (" +
        setpriv.error().message +
        "); install the package util-linux, or run the runner as a user of its own";
  } else {
    // setpriv is set only for a root runner, where the box is made as the unprivileged user.
    if (root) box.setpriv = *setpriv;
    box.bwrap = *bwrap;
    if (section.OutboundNetwork()) {
      if (auto pasta = proc::look_path("pasta"); pasta) {
        box.net_tool = *pasta;
      } else {
        out.refusal = "refusing execute tasks: \"outboundNetwork\" in the executor section of " +
                      config_name +
                      " needs pasta for the box's network; install the package passt, or remove "
                      "the setting to run the agent's commands without network";
      }
    }
    // The box is probed only when every needed tool was found. A failing probe with pasta set gets
    // a message pointing at outboundNetwork instead of at bubblewrap.
    if (out.refusal.empty()) {
      if (auto st = executor::ProbeBox(box); !st && !box.net_tool.empty()) {
        out.refusal =
            "refusing execute tasks: the agent's commands cannot run in a box with "
            "outbound network through pasta (" +
            st.error().message +
            "); remove \"outboundNetwork\" from the executor "
            "section of " +
            config_name + " to run them without network";
      } else if (!st) {
        out.refusal = BoxRefusal(st.error().message, config_name);
      }
    }
  }
  // Any refusal leaves out.box unset, so ready() is false and execute work is refused with this
  // text.
  if (!out.refusal.empty()) {
    log::line("executor: " + out.refusal);
    return out;
  }
  log::line("executor: the agent's commands run in a box (" + box.bwrap + "), " +
            (box.net_tool.empty() ? std::string("without network")
                                  : "with outbound network through " + box.net_tool));
  out.box = std::move(box);
  return out;
}

}  // namespace ludra::runner
