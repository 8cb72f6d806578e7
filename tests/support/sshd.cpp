#include "support/sshd.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/wait.h"

namespace ludra::testing {

namespace {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Runs argv to its end with output to log; true on exit status 0.
bool RunQuiet(const std::vector<std::string>& argv, const std::string& log) {
  ChildProcess p;
  if (!p.Start(argv, {.log = log})) return false;
  return p.WaitExit(std::chrono::seconds(30)) == 0;
}

}  // namespace

bool Sshd::Required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::unique_ptr<Sshd> Sshd::Start(std::string* why) {
  for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/ssh", "/usr/bin/scp",
                        "/usr/bin/rsync", "/usr/lib/openssh/sftp-server"}) {
    if (!Executable(p)) {
      *why = std::string(p) + " is missing (Debian openssh-server, openssh-client, rsync)";
      return nullptr;
    }
  }
  std::unique_ptr<Sshd> s(new Sshd());
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) {
    *why = "no user name for this uid";
    return nullptr;
  }
  s->user_ = pw->pw_name;
  // A root sshd insists on its privilege-separation folder.
  if (::getuid() == 0) ::mkdir("/run/sshd", 0755);

  const std::string d = s->dir_.path();
  for (const char* key : {"host_key", "client_key"}) {
    if (!RunQuiet({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ludra-test", "-f",
                   d + "/" + key},
                  d + "/keygen.log")) {
      *why = "ssh-keygen failed: " + ReadAll(d + "/keygen.log");
      return nullptr;
    }
  }
  std::ofstream(d + "/authorized_keys") << ReadAll(d + "/client_key.pub");
  // Logins get a home of their own, so the commands the tests run never read the start-up files of
  // this machine's user: those may be slow, or wait on a lock that a login killed part-way left.
  std::filesystem::create_directory(d + "/home");
  const std::string host_pub = ReadAll(d + "/host_key.pub");

  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = FreeLoopbackPort();
    std::ofstream(d + "/known_hosts")
        << "[127.0.0.1]:" << s->port_ << " " << host_pub.substr(0, host_pub.rfind(' ')) << "\n";
    std::ofstream(d + "/sshd_config")
        << "Port " << s->port_ << "\nListenAddress 127.0.0.1\nHostKey " << d
        << "/host_key\nPidFile " << d << "/sshd.pid\nAuthorizedKeysFile " << d
        << "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
           "PermitRootLogin prohibit-password\nPermitTTY yes\nLogLevel ERROR\n"
           "Subsystem sftp /usr/lib/openssh/sftp-server\nSetEnv HOME="
        << d << "/home\n";
    if (!s->child_.Start({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"},
                         {.log = d + "/sshd.log"})) {
      *why = "cannot start sshd";
      return nullptr;
    }
    // Ready once a login runs a command.
    std::vector<std::string> probe{"/usr/bin/ssh"};
    for (const std::string& o : s->ClientOptions()) probe.push_back(o);
    probe.insert(probe.end(), {"-o", "BatchMode=yes", s->user_ + "@127.0.0.1", "true"});
    // Bounded by minutes, so that a busy machine's slow start is waited out.
    bool ended = false;
    bool up = WaitUntil(
        [&] {
          ended = s->child_.Wait(std::chrono::milliseconds(0)).has_value();  // port taken?
          return ended || RunQuiet(probe, d + "/probe.log");
        },
        std::chrono::minutes(2), std::chrono::milliseconds(100));
    if (up && !ended) return s;
    s->child_.Kill();
  }
  *why = "sshd did not come up: " + s->Log() + ReadAll(d + "/probe.log");
  return nullptr;
}

std::vector<std::string> Sshd::ClientOptions() const {
  const std::string d = dir_.path();
  return {"-F", "/dev/null",
          "-o", "Port=" + std::to_string(port_),
          "-o", "IdentityFile=" + d + "/client_key",
          "-o", "IdentitiesOnly=yes",
          "-o", "UserKnownHostsFile=" + d + "/known_hosts",
          "-o", "StrictHostKeyChecking=yes"};
}

std::string Sshd::Log() const { return ReadAll(dir_.path() + "/sshd.log"); }

}  // namespace ludra::testing
