// A cgroup of its own for each box command, where the runner may make one: bounds on data per
// process (prlimit) miss shared memory, memfd, SysV segments and tmpfs pages, which a cgroup's
// memory bound counts, and one process's share says nothing of all of them together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ludra::executor {

// The folders under which a child cgroup can be made for a command, from /proc/self/cgroup: our
// own cgroup of the memory controller (v1) or of the unified hierarchy (v2, memory and pids
// there), and of the v1 pids controller unless it is the hierarchy's root. Empty members: none
// that this user may make children in.
struct CgroupPlace {
  std::string memory;  // where memory.limit_in_bytes or memory.max is set
  std::string pids;    // where pids.max is set; may equal memory (v2)
  bool v2 = false;

  bool usable() const { return !memory.empty(); }
};

// Where this process may make cgroups; read once.
const CgroupPlace& CgroupPlaceHere();

// One command's cgroups, removed (their processes killed) when it goes.
class BoxCgroup {
 public:
  // Makes the cgroups under place with memory_bytes (swap included) and processes as bounds.
  // Error: "make the box's cgroup: ...".
  [[nodiscard]] static Result<BoxCgroup> Make(const CgroupPlace& place, uint64_t memory_bytes,
                                              uint64_t processes);
  BoxCgroup(BoxCgroup&& o) noexcept : dirs_(std::move(o.dirs_)) {}
  BoxCgroup(const BoxCgroup&) = delete;
  BoxCgroup& operator=(const BoxCgroup&) = delete;
  BoxCgroup& operator=(BoxCgroup&&) = delete;
  ~BoxCgroup();

  // argv started so that its first process joins the cgroups before it runs.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;

 private:
  BoxCgroup() = default;
  std::vector<std::string> dirs_;
};

}  // namespace ludra::executor
