// Whether and how this runner boxes the commands its agent starts (the run tool, buildTest),
// decided once when the runner is made: in a bubblewrap box by default; without one only when the
// executor section says "sandbox": false; and where no box can be made (or the outbound network
// asked for has no tool), execute work is refused rather than run unconfined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executor/box.h"
#include "runner/config.h"

namespace ludra::runner {

struct AgentBox {
  // Set: execute work runs with this box (its bwrap empty when the operator turned boxes off).
  std::optional<executor::Box> box;
  // Why execute work is refused when box is not set.
  std::string refusal;

  bool ready() const { return box.has_value(); }
};

// What no box shows even where it lies in a shown folder: the folders of private_files (the
// configuration and what is kept beside it) and, when the runner is root (whose files the box's
// user still owns), every entry under etc that others may not read (/etc/shadow, host keys).
std::vector<std::string> HiddenPaths(const std::vector<std::string>& private_files, bool root,
                                     const std::string& etc = "/etc");

// The folders of "homeFolders" as absolute paths: a relative one under home; one that does not
// lie below home is left out with a line in the log.
std::vector<std::string> HomeFolders(const StrList& listed, const std::string& home);

// The refusal of execute work when no box can be made (why says what failed), naming the package
// and the setting of config_name's executor section that turns boxes off.
std::string BoxRefusal(const std::string& why, const std::string& config_name);

// Bounds the box's memory for real: a cgroup per command where one can be made (own_cgroup);
// elsewhere the bound of each process's data and the number of processes, lowered so that
// together they stay within the machine's memory (BoxLimitsWithin). Logs which bound holds.
void SetMemoryBound(executor::Box& box);

// Lowers limits so that processes times memory_bytes is at most machine bytes: first the number of
// processes (to no fewer than 16), then each one's data.
void BoxLimitsWithin(executor::BoxLimits& limits, uint64_t machine);

// Decides the box for the executor section and logs the decision: boxes off by "sandbox": false;
// otherwise bwrap from PATH, tried once, or the refusal. private_files are hidden; the first names
// the configuration file in the messages.
AgentBox PrepareAgentBox(const ExecutorConfig& section,
                         const std::vector<std::string>& private_files);

}  // namespace ludra::runner
