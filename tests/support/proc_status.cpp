#include "support/proc_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    // Read with plain calls: a process that ends mid-read is simply not running (a stream would
    // throw on the failed read).
    int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmdline;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n == 0 && cmdline == want) return true;
  }
  return false;
}

}  // namespace ludra::testing
