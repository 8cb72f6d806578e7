// The client's own settings: which coordinator to talk to, which bearer token to send, the agent
// session's worker id and the current project. They live in ~/.ludra/config.json; the coordinator
// address and the token can be overridden from the environment.
#pragma once

#include <string>

#include "base/error.h"

namespace ludra::cli {

inline constexpr char kDefaultCoordinator[] = "http://localhost:7000";
inline constexpr char kDefaultProject[] = "default";

struct CLIConfig {
  std::string coordinator = kDefaultCoordinator;  // base address; request paths are appended
  std::string token;                              // sent as a bearer token when not empty
  std::string worker;  // the worker id this terminal registered as an agent session
  std::string project = kDefaultProject;
};

// The ".ludra" folder in the user's home folder; "user home dir: ..." when there is no home.
[[nodiscard]] Result<std::string> ConfigDir();

// The configuration as the file and the environment give it. Never fails: a missing, unreadable
// or malformed file leaves the defaults (plus the environment) in place, and is never rewritten.
// LUDRA_COORDINATOR and LUDRA_TOKEN win over the file; TORVIK_COORDINATOR and TORVIK_TOKEN are
// read when those are unset or empty.
CLIConfig LoadConfig();

// Replaces the whole file with exactly these four values, creating the folder with mode 0700 when
// it is missing; the file gets mode 0600.
[[nodiscard]] Status SaveCLIConfigFull(const std::string& coordinator, const std::string& token,
                                       const std::string& worker, const std::string& project);

// 32 lower-case hexadecimal characters from 16 secure random bytes.
[[nodiscard]] Result<std::string> GenToken();

}  // namespace ludra::cli
