#include "support/proc_status.h"

#include <cstdlib>
#include <fstream>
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

}  // namespace ludra::testing
