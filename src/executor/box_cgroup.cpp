/*
 * Finds where this process may make cgroups and makes one for each box command. FindPlace reads
 * /proc/self/cgroup once, cached by CgroupPlaceHere: it takes v1 memory and pids hierarchies it
 * can write, and falls back to the unified v2 group when that group delegates memory to its
 * children. BoxCgroup::Make creates child folders there and writes the limits; Wrap puts in front
 * of a command a shell that moves itself into every folder before exec, and the destructor kills
 * whatever remains and removes the folders.
 */
#include "executor/box_cgroup.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace ludra::executor {

namespace {

constexpr std::string_view kRoot = "/sys/fs/cgroup";

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Empty fields are kept, a trailing one included: "a:b:" gives "a", "b" and ""; "" gives one
  // empty field.
  for (size_t at = 0; at <= s.size();) {
    size_t end = s.find(sep, at);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool Writable(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

CgroupPlace FindPlace() {
  CgroupPlace place;
  auto self = fs::read_file("/proc/self/cgroup");
  if (!self) return place;
  std::string unified;
  for (std::string_view line : Split(*self, '\n')) {
    // "id:controllers:path"
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) continue;
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string rel(line.substr(b + 1));
    // The v2 line ("0::path") has no controllers.
    if (controllers.empty()) unified = rel;
    for (std::string_view c : Split(controllers, ',')) {
      const std::string dir = path::join(std::string(kRoot) + "/" + std::string(c), rel);
      if (c == "memory" && Writable(dir)) place.memory = dir;
      // A pids place at the hierarchy's root is not used.
      if (c == "pids" && rel != "/" && Writable(dir)) place.pids = dir;
    }
  }
  // v2 is used only when no v1 memory place was found, and only if subtree_control lists memory,
  // so children get memory files; pids joins only when also listed.
  if (place.memory.empty() && !unified.empty()) {
    const std::string dir = path::join(std::string(kRoot), unified);
    auto controllers = fs::read_file(path::join(dir, "cgroup.subtree_control"));
    if (controllers && controllers->find("memory") != std::string::npos && Writable(dir)) {
      place.memory = dir;
      if (controllers->find("pids") != std::string::npos) place.pids = dir;
      place.v2 = true;
    }
  }
  return place;
}

Status Set(const std::string& dir, const char* file, uint64_t value) {
  return fs::write_file(path::join(dir, file), std::to_string(value), 0644);
}

}  // namespace

const CgroupPlace& CgroupPlaceHere() {
  // Computed once on the first call; later moves between cgroups are not seen.
  static const CgroupPlace place = FindPlace();
  return place;
}

Result<BoxCgroup> BoxCgroup::Make(const CgroupPlace& place, uint64_t memory_bytes,
                                  uint64_t processes) {
  BoxCgroup cg;
  const auto failed = [](Error e) { return fail(wrap("make the box's cgroup", std::move(e))); };
  const auto child = [&](const std::string& parent) -> Result<std::string> {
    std::string tmpl = path::join(parent, "ludra-box-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(fs::os_failure("mkdir", tmpl, errno));
    // Recorded at once, so a failed Make still removes the folder when cg is destroyed on return.
    cg.dirs_.push_back(tmpl);
    return tmpl;
  };
  auto memory = child(place.memory);
  if (!memory) return failed(memory.error());
  if (place.v2) {
    for (auto [file, value] :
         {std::pair{"memory.max", memory_bytes}, std::pair{"memory.swap.max", uint64_t{0}}}) {
      // Only memory.max must succeed; memory.swap.max may be missing when swap is not accounted.
      if (auto st = Set(*memory, file, value); !st && std::string(file) == "memory.max") {
        return failed(st.error());
      }
    }
    // pids.max is written only when pids shares the memory folder.
    if (place.pids == place.memory) (void)Set(*memory, "pids.max", processes);
    return cg;
  }
  if (auto st = Set(*memory, "memory.limit_in_bytes", memory_bytes); !st) return failed(st.error());
  // Without swap accounting the file is missing; the bound above still holds for memory.
  (void)Set(*memory, "memory.memsw.limit_in_bytes", memory_bytes);
  if (!place.pids.empty()) {
    // A pids folder that cannot be made or set is skipped; the memory bound still holds.
    if (auto pids = child(place.pids); pids) (void)Set(*pids, "pids.max", processes);
  }
  return cg;
}

BoxCgroup::~BoxCgroup() {
  for (const std::string& dir : dirs_) {
    // The box's processes end with its command; a straggler is killed before the folder goes.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) break;
      if (auto procs = fs::read_file(path::join(dir, "cgroup.procs")); procs) {
        for (std::string_view pid : text::fields(*procs)) {
          ::kill(static_cast<pid_t>(std::atoi(std::string(pid).c_str())), SIGKILL);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::access(dir.c_str(), F_OK) == 0) log::line("executor: could not remove the cgroup " + dir);
  }
}

std::vector<std::string> BoxCgroup::Wrap(const std::vector<std::string>& argv) const {
  // $$ is the shell's own pid; it is written into each folder's cgroup.procs, and a failed write
  // exits 125 so the command never runs unbounded. exec then replaces the shell, keeping that pid
  // in the cgroups. "sh" fills $0, so $1 is the first folder.
  std::vector<std::string> out{
      "/bin/sh", "-c",
      "while [ \"$1\" != -- ]; do echo $$ > \"$1/cgroup.procs\" || exit 125; shift; done; shift; "
      "exec \"$@\"",
      "sh"};
  out.insert(out.end(), dirs_.begin(), dirs_.end());
  out.emplace_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace ludra::executor
