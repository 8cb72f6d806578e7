// A served executable against the tools that read the same file: its body through the real
// coordinator (timed from the end of its head) against `cat` of the file into a loopback socket,
// and the hash each manifest or download request computes against `sha256sum`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_digest.h"
#include "base/proc.h"
#include "bench_util.h"
#include "e2e/coordinator_process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
// 256 MiB, written as 256 blocks of 1 MiB; ReadBody expects exactly this many body bytes from both
// sources.
constexpr size_t kFileSize = size_t{256} << 20;
// Best runs each measurement this many times and keeps the fastest, so one slow run from a cold
// cache or a busy machine does not count.
constexpr int kRounds = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A failed connect ends the run through check.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
  return fd;
}

// Reads until want body bytes arrived after the head; the time from the head's end to the last
// byte.
double ReadBody(int fd, size_t want, bool has_head) {
  std::vector<char> buf(1 << 20);
  std::string head;
  size_t got = 0;
  Clock::time_point start = Clock::now();
  // With no head to wait for, the clock keeps the start taken at entry.
  bool in_body = !has_head;
  while (got < want) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    check(n > 0, "short body");
    if (!in_body) {
      head.append(buf.data(), static_cast<size_t>(n));
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // The status is checked only once the whole head has arrived, since it may come split across
      // several reads.
      check(head.starts_with("HTTP/1.1 200"), "status: " + head.substr(0, head.find('\r')));
      in_body = true;
      start = Clock::now();
      // The first read can carry the head and some body together, so the bytes after the blank
      // line already count: a 1 MiB read with a 200-byte head leaves got at 1048376. The clock
      // restarts here so the head's wait is left out of the figure.
      got = head.size() - (end + 4);
      continue;
    }
    got += static_cast<size_t>(n);
  }
  return Seconds(Clock::now() - start);
}

// `cat file` writing into one end of a loopback TCP connection.
double CatThroughSocket(const std::string& file) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the zeroed address lets the kernel choose one; getsockname reads it back for
  // Connect.
  check(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
  check(::listen(lfd, 1) == 0 && ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
        "listen");
  // Connecting before accept works because listen queues the connection.
  int client = Connect(ntohs(a.sin_port));
  int server = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  check(server >= 0, "accept");
  Clock::time_point start = Clock::now();
  pid_t pid = ::fork();
  // In the child, cat's standard output becomes the accepted socket; 127 is the exit status if
  // exec fails.
  if (pid == 0) {
    ::dup2(server, 1);
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(server);
  double body = ReadBody(client, kFileSize, false);
  (void)body;
  // This total runs from before the fork, so cat's process start is counted, while Served's figure
  // starts at the end of the head.
  double total = Seconds(Clock::now() - start);
  ::waitpid(pid, nullptr, 0);
  ::close(client);
  ::close(lfd);
  return total;
}

double Served(int port) {
  int fd = Connect(port);
  // A raw request on a socket of its own, so ReadBody can time the body byte by byte as it
  // arrives.
  std::string req = "GET /update/work/binary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  check(::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()), "send");
  double t = ReadBody(fd, kFileSize, true);
  ::close(fd);
  return t;
}

template <class F>
double Best(F f) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) best = std::min(best, f());
  return best;
}

}  // namespace

int main() {
  ludra::testing::TempDir dir("ludra-bench-dist");
  std::string file = dir.file("ludra-work");
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    // Shift-and-xor generator; the low byte of each step becomes one file byte.
    uint64_t x = 88172645463325252ULL;
    for (size_t i = 0; i < kFileSize / block.size(); ++i) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ::chmod(file.c_str(), 0755);
  // The generated file is passed as the work binary, which Served then reads back from the
  // coordinator.
  auto coord = ludra::e2e::CoordinatorProcess::Start(
      LUDRA_COORDINATOR_BIN, {"--db", dir.file("ludra.db"), "--work-bin", file},
      dir.file("coordinator.log"));
  check(coord != nullptr, "coordinator did not start");

  double mib = static_cast<double>(kFileSize) / (1 << 20);
  double cat = Best([&] { return CatThroughSocket(file); });
  double served = Best([&] { return Served(coord->port()); });
  // The ratio is cat's time over the served time, so 0.8 means serving took 1.25 times as long as
  // cat.
  std::printf(
      "served body  %8.1f MiB/s   cat through a socket %8.1f MiB/s   ratio %.2f (want >= 0.8)\n",
      mib / served, mib / cat, cat / served);

  double ours = Best([&] {
    Clock::time_point t = Clock::now();
    check(ludra::file_sha256(file).has_value(), "hash");
    return Seconds(Clock::now() - t);
  });
  // This time includes starting the sha256sum process, while file_sha256 runs inside this one.
  double tool = Best([&] {
    Clock::time_point t = Clock::now();
    auto r = ludra::proc::run({"sha256sum", file});
    check(r && r->success(), "sha256sum");
    return Seconds(Clock::now() - t);
  });
  std::printf(
      "file hash    %8.1f MiB/s   sha256sum            %8.1f MiB/s   ratio %.2f (want >= 0.8)\n",
      mib / ours, mib / tool, tool / ours);
  coord->Kill();
  return 0;
}
