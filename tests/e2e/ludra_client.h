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

// An empty coordinator or token leaves its variable out, as on a machine that has none set.
inline Ran RunLudra(const std::string& bin, std::vector<std::string> args, const std::string& home,
                    const std::string& coordinator, const std::string& token) {
  args.insert(args.begin(), bin);
  proc::Options opts;
  opts.merge_stderr = false;
  opts.timeout = std::chrono::seconds(60);
  std::vector<std::string> env{"HOME=" + home, "PATH=/usr/bin:/bin"};
  if (!coordinator.empty()) env.push_back("LUDRA_COORDINATOR=" + coordinator);
  if (!token.empty()) env.push_back("LUDRA_TOKEN=" + token);
  opts.env = std::move(env);
  auto outcome = proc::run(args, opts);
  if (!outcome) return {};
  return {outcome->exit_status, outcome->output, outcome->errors};
}

}  // namespace ludra::e2e
