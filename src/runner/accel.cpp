/*
 * Finds how much accelerator memory the machine has, for context calibration, by trying three
 * sources in turn. detectAMD scans the DRM card folders and reads each card's VRAM total and used
 * files. detectNVIDIA runs nvidia-smi under a time limit and hands its output to ParseNvidiaSmi.
 * detectCPU reads MemTotal and MemAvailable through MeminfoKB. DetectAccel returns the first
 * source that gives an answer, and every reader turns a missing file or an unparsable figure into
 * 0 rather than an error.
 */
#include "runner/accel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "base/proc.h"
#include "base/text.h"

namespace ludra::runner {
namespace {

// One mebibyte, the unit of the figures nvidia-smi prints with nounits.
constexpr uint64_t kMiB = 1048576;

// A wedged driver can hang nvidia-smi; runner start-up must not hang with it.
constexpr std::chrono::seconds kNvidiaSmiLimit{30};

// Unsigned decimal text, 0 when it does not parse.
uint64_t parse_or_zero(std::string_view s) {
  auto v = text::parse_uint(text::trim_space(s));
  return v ? *v : 0;
}

// The card folders below drm_root ("card0", "card1", ...) in byte order of their names.
std::vector<std::string> card_names(const std::string& drm_root) {
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable drm_root, or an error part way through, ends the listing with what was gathered
  // so far, and nothing is reported.
  std::filesystem::directory_iterator it(drm_root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Any entry whose name starts with card is kept; detectAMD skips those without a readable
    // non-zero VRAM total.
    if (name.starts_with("card")) names.push_back(std::move(name));
  }
  // Byte order puts card10 before card2, and this order decides which of equal cards detectAMD
  // keeps.
  std::sort(names.begin(), names.end());
  return names;
}

// count units of unit bytes; 0 when that does not fit, like a figure that does not parse.
uint64_t bytes_of(uint64_t count, uint64_t unit) {
  // unit must not be 0. Example: 24576 MiB gives 24576 × 1048576 = 25769803776 bytes; a product
  // beyond 2^64 − 1 gives 0.
  return count > UINT64_MAX / unit ? 0 : count * unit;
}

}  // namespace

uint64_t readUintFile(const std::string& path) {
  auto content = fs::read_file(path);
  return content ? parse_or_zero(*content) : 0;
}

uint64_t MeminfoKB(std::string_view content, std::string_view key) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    // The key must be followed at once by a colon, so the key "Mem" does not match the line
    // "MemTotal: ...".
    if (!line.starts_with(key) || line.substr(key.size()).substr(0, 1) != ":") continue;
    // "MemTotal:   16318480 kB" splits into the name, the number and the unit. The first line with
    // the key decides, even when its number does not parse.
    std::vector<std::string> words = text::fields(line);
    if (words.size() < 2) return 0;
    auto v = text::parse_uint(words[1]);
    return v ? *v : 0;
  }
  return 0;
}

uint64_t procMeminfoKB(std::string_view key, const std::string& path) {
  auto content = fs::read_file(path);
  return content ? MeminfoKB(*content, key) : 0;
}

std::optional<AccelInfo> detectAMD(const std::string& drm_root) {
  std::optional<AccelInfo> best;
  for (const std::string& card : card_names(drm_root)) {
    std::string device = path::join({drm_root, card, "device"});
    uint64_t total = readUintFile(path::join(device, "mem_info_vram_total"));
    if (total == 0) continue;
    uint64_t used = readUintFile(path::join(device, "mem_info_vram_used"));
    // Only a strictly larger total replaces the best card, so of equal cards the first in name
    // order stays.
    if (best && total <= best->total_bytes) continue;
    // Used beyond total gives 0 free, not a wrapped value.
    best = AccelInfo{"amdgpu", total, used < total ? total - used : 0};
  }
  return best;
}

std::optional<AccelInfo> ParseNvidiaSmi(std::string_view output) {
  // Only the first line, the first card, is read. Example: "24576, 23000" has exactly one comma
  // and gives both figures in bytes; a third field or no comma refuses the line.
  std::string_view first = output.substr(0, output.find('\n'));
  first = text::trim_space(first);
  size_t comma = first.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view rest = first.substr(comma + 1);
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  uint64_t total = bytes_of(parse_or_zero(first.substr(0, comma)), kMiB);
  // An unparsable free figure still gives a card with 0 free; only a zero or unparsable total
  // refuses it.
  uint64_t free = bytes_of(parse_or_zero(rest), kMiB);
  if (total == 0) return std::nullopt;
  return AccelInfo{"nvidia", total, free};
}

std::optional<AccelInfo> detectNVIDIA(const std::string& program) {
  proc::Options opts;
  opts.timeout = kNvidiaSmiLimit;
  opts.merge_stderr = false;  // driver warnings on standard error must not become the first line
  auto out = proc::run(
      {program, "--query-gpu=memory.total,memory.free", "--format=csv,noheader,nounits"}, opts);
  // A program that cannot start, runs past the limit or exits with failure means no NVIDIA card.
  if (!out || !out->success()) return std::nullopt;
  return ParseNvidiaSmi(out->output);
}

AccelInfo detectCPU(const std::string& meminfo_path) {
  auto content = fs::read_file(meminfo_path);
  if (!content) return AccelInfo{"cpu", 0, 0};
  // A missing MemAvailable line leaves free at 0 while total is still read.
  return AccelInfo{"cpu", bytes_of(MeminfoKB(*content, "MemTotal"), 1024),
                   bytes_of(MeminfoKB(*content, "MemAvailable"), 1024)};
}

AccelInfo DetectAccel(const AccelSources& sources) {
  if (auto amd = detectAMD(sources.drm_root)) return *amd;
  if (auto nvidia = detectNVIDIA(sources.nvidia_smi)) return *nvidia;
  return detectCPU(sources.meminfo);
}

}  // namespace ludra::runner
