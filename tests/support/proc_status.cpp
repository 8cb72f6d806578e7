#include "support/proc_status.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

namespace ludra::testing {

int ThreadCount(int pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  std::stringstream text;
  text << in.rdbuf();
  std::string status = text.str();
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

std::string UniqueSleepSeconds() {
  std::random_device rd;
  return std::to_string(100000000 + std::uniform_int_distribution<int>(0, 899999999)(rd));
}

bool SleepRunning(const std::string& secs) {
  const std::string want = std::string("sleep") + '\0' + secs + '\0';
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    if (std::string((std::istreambuf_iterator<char>(in)), {}) == want) return true;
  }
  return false;
}

}  // namespace ludra::testing
