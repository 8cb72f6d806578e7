/*
 * Turns configuration figures into usable settings: per-project executor overrides, MiB sizes as
 * bytes with defaults, capped waits, and defaults for zero intervals and prices. LoadConfig reads
 * the file and hands its text to ParseConfig, which decodes it and then fills the defaults.
 */
#include "runner/config.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/fs.h"

namespace ludra::runner {

ExecutorConfig ExecutorConfig::For(std::string_view project) const {
  // Copies the whole section, projects map included, then applies only the non-empty overrides; an
  // unknown project keeps the section as it is.
  ExecutorConfig out = *this;
  if (auto it = projects.find(std::string(project)); it != projects.end()) {
    const ExecutorProject& p = it->second;
    if (!p.repo_dir.empty()) out.repo_dir = p.repo_dir;
    if (!p.build_test.empty()) out.build_test = p.build_test;
    if (!p.base_ref.empty()) out.base_ref = p.base_ref;
  }
  if (out.base_ref.empty()) out.base_ref = "main";
  return out;
}

ExecutorConfig ExecutorFor(const std::optional<ExecutorConfig>& section, std::string_view project) {
  // Without a section, every field is empty or zero except base_ref.
  if (!section) {
    ExecutorConfig none;
    none.base_ref = "main";
    return none;
  }
  return section->For(project);
}

namespace {

// A size in MiB from the configuration in bytes; 0 or less: the default.
uint64_t MiBOrDefault(int64_t mib, int64_t default_mib) {
  // Beyond 2^40 MiB the figure no longer fits in bytes; nothing is that large anyway.
  constexpr int64_t kLargestMiB = int64_t{1} << 40;
  // mib 0 with default 100 gives 100 << 20 = 104857600 bytes; 2^41 is cut to 2^40, giving 2^60
  // bytes; a negative figure takes the default.
  return static_cast<uint64_t>(mib > 0 ? std::min(mib, kLargestMiB) : default_mib) << 20;
}

}  // namespace

uint64_t Config::MaxFileBytes() const { return MiBOrDefault(max_file_mib, 100); }

uint64_t ExecutorConfig::BoxTmpBytes() const { return MiBOrDefault(box_tmp_mib, 1024); }
uint64_t ExecutorConfig::BoxMemoryBytes() const { return MiBOrDefault(box_memory_mib, 4096); }
uint64_t ExecutorConfig::BoxProcesses() const {
  // A count, not MiB, so nothing is shifted.
  return box_processes > 0 ? static_cast<uint64_t>(box_processes) : 1024;
}
uint64_t ExecutorConfig::WorktreeMaxBytes() const { return MiBOrDefault(worktree_max_mib, 10240); }
uint64_t ExecutorConfig::DiskReserveBytes() const { return MiBOrDefault(disk_reserve_mib, 1024); }

SteadyDuration ConfigSeconds(int64_t sec) {
  // 316224000 seconds. A negative figure passes through unchanged as a negative wait.
  constexpr int64_t kLongest = int64_t{10} * 366 * 24 * 3600;
  return std::chrono::seconds(std::min(sec, kLongest));
}

Result<Config> ParseConfig(std::string_view text) {
  Config cfg;
  if (auto st = json::decode(text, cfg); !st) return fail(st.error());
  // Only zero is replaced, so a negative updateCheckIntervalSec survives and means no
  // runner-channel checks.
  if (cfg.poll_interval_sec == 0) cfg.poll_interval_sec = 3;
  if (cfg.heartbeat_interval_sec == 0) cfg.heartbeat_interval_sec = 30;
  if (cfg.update_check_interval_sec == 0) cfg.update_check_interval_sec = 86400;
  if (cfg.frontier_ref_in_per_mtok == 0) cfg.frontier_ref_in_per_mtok = 3;
  if (cfg.frontier_ref_out_per_mtok == 0) cfg.frontier_ref_out_per_mtok = 15;
  return cfg;
}

Result<Config> LoadConfig(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text) return fail(wrap("open config " + fmt::quote(path), text.error()));
  auto cfg = ParseConfig(*text);
  if (!cfg) return fail(wrap("decode config " + fmt::quote(path), cfg.error()));
  return cfg;
}

}  // namespace ludra::runner
