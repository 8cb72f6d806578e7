// A real OpenSSH server for tests: /usr/sbin/sshd started on a free loopback port with a host key,
// a client key and a known-hosts file of its own in a temporary folder. It logs in the user the
// tests run as (in a home folder of its own, so that no start-up file of that user runs), so a
// "remote" command runs on this machine and the test can look at what it left.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace ludra::testing {

class Sshd {
 public:
  // The server, ready for logins; null with the reason in why when sshd, ssh-keygen or rsync is
  // missing or the server would not come up.
  static std::unique_ptr<Sshd> Start(std::string* why);

  // Under CI=true a missing server is a failure, elsewhere a reason to skip.
  static bool Required();

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  // Client options that reach this server and trust only its key: "-F /dev/null" (no user
  // configuration), the port, the identity and the known-hosts file. Written as "-o Key=value"
  // pairs so they also work inside scp and rsync.
  std::vector<std::string> ClientOptions() const;
  std::string Log() const;

 private:
  Sshd() = default;
  TempDir dir_{"ludra-sshd"};
  ChildProcess child_;
  int port_ = 0;
  std::string user_;
};

}  // namespace ludra::testing
