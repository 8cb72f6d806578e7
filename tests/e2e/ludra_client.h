// Runs the real `ludra` client against a coordinator, with a home folder of its own and a token,
// and gives back its exit status and its two outputs apart.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/proc.h"

namespace ludra::e2e {

struct Ran {
  int status = -1;  // -1 when the client could not be run
  std::string out;
  std::string err;
};

inline Ran RunLudra(const std::string& bin, std::vector<std::string> args, const std::string& home,
                    const std::string& coordinator, const std::string& token) {
  args.insert(args.begin(), bin);
  proc::Options opts;
  opts.merge_stderr = false;
  opts.timeout = std::chrono::seconds(60);
  opts.env = std::vector<std::string>{"HOME=" + home, "LUDRA_COORDINATOR=" + coordinator,
                                      "LUDRA_TOKEN=" + token};
  auto outcome = proc::run(args, opts);
  if (!outcome) return {};
  return {outcome->exit_status, outcome->output, outcome->errors};
}

}  // namespace ludra::e2e
