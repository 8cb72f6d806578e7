// The machine's accelerator as the context-size calibration sees it: an AMD card read from the
// graphics device files, else an NVIDIA card as nvidia-smi reports it, else system memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ludra::runner {

struct AccelInfo {
  std::string kind;          // "amdgpu", "nvidia" or "cpu"
  uint64_t total_bytes = 0;  // the card's memory, or the machine's for "cpu"
  uint64_t free_bytes = 0;   // free graphics memory, or available system memory for "cpu"

  friend bool operator==(const AccelInfo&, const AccelInfo&) = default;
};

// Where detection looks. The defaults are the real machine's; tests point them at fixtures.
struct AccelSources {
  std::string drm_root = "/sys/class/drm";  // holds card*/device/mem_info_vram_total
  std::string meminfo = "/proc/meminfo";
  std::string nvidia_smi = "nvidia-smi";  // looked up on PATH when it holds no '/'
};

// AMD, then NVIDIA, then the CPU. Never fails: without any source the answer is "cpu", 0, 0.
AccelInfo DetectAccel(const AccelSources& sources = {});

// The AMD card with the largest total memory (the first of equal cards), or none.
std::optional<AccelInfo> detectAMD(const std::string& drm_root);

// The first card nvidia-smi lists, or none when it cannot run, fails or reports no memory.
std::optional<AccelInfo> detectNVIDIA(const std::string& program);

// System memory from a /proc/meminfo file; 0 and 0 when it cannot be read.
AccelInfo detectCPU(const std::string& meminfo_path);

// The first line of nvidia-smi's "memory.total,memory.free" CSV in MiB, as bytes; none unless it
// has two fields and a non-zero total.
std::optional<AccelInfo> ParseNvidiaSmi(std::string_view output);

// A file holding one unsigned decimal number (blanks around it allowed); 0 when unreadable or
// not a number.
uint64_t readUintFile(const std::string& path);

// The kibibytes of key ("MemTotal") in the text of a /proc/meminfo file; 0 when absent.
uint64_t MeminfoKB(std::string_view content, std::string_view key);

// The kibibytes of key in the meminfo file at path; 0 when absent or unreadable.
uint64_t procMeminfoKB(std::string_view key, const std::string& path = "/proc/meminfo");

}  // namespace ludra::runner
