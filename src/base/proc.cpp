#include "base/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/fmt.h"
#include "base/path.h"
#include "base/run_slots.h"

extern char** environ;

namespace ludra::proc {

SpawnSetup::SpawnSetup() {
  posix_spawnattr_init(&attr_);
  posix_spawn_file_actions_init(&actions_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setflags(&attr_,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

Error start_error(std::string_view op, std::string_view path, int err) {
  return Error::other(os_error(op, path, err));
}

// A close-on-exec descriptor above 2, so the child's dup2 onto 0-2 never lands on itself even
// when our own standard descriptors are closed.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  Fd read, write;
};

// The child's standard output, and its standard error and input when those need pipes.
struct Pipes {
  Pipe out;
  std::optional<Pipe> err, in;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::other("pipe: " + errno_text(errno)));
  Pipe p{Fd(above_stdio(fds[0])), Fd(above_stdio(fds[1]))};
  if (!p.read.valid() || !p.write.valid()) return fail(Error::other("pipe: " + errno_text(errno)));
  return p;
}

Result<Pipes> make_pipes(const Options& opts) {
  auto out = make_pipe();
  if (!out) return fail(out.error());
  Pipes p{std::move(*out), std::nullopt, std::nullopt};
  if (!opts.merge_stderr) {
    auto err = make_pipe();
    if (!err) return fail(err.error());
    p.err = std::move(*err);
  }
  if (opts.stdin_data) {
    auto in = make_pipe();
    if (!in) return fail(in.error());
    p.in = std::move(*in);
  }
  return p;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// SIGPIPE is held back on this thread while we feed the child's standard input, so a child that
// exits without reading it gives EPIPE instead of ending our process.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeHold() {
    sigset_t pending, pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t old_;
};

// One output pipe being drained into its buffer, keeping at most cap bytes.
struct Drain {
  Fd fd;
  std::string* buf = nullptr;
  bool* truncated = nullptr;
  size_t cap = 0;
  bool tail = false;  // keep the newest bytes: a long job's end says more than its start

  // Reads what is there, at most max_reads chunks so that a writer that never pauses cannot
  // hold the caller away from its deadline; false once the pipe is closed (or broken).
  bool read_some(int max_reads = 16) {
    char chunk[65536];
    for (int reads = 0; reads < max_reads;) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        reads++;
        if (tail) {
          buf->append(chunk, static_cast<size_t>(n));
          if (buf->size() > cap) {
            buf->erase(0, buf->size() - cap);
            *truncated = true;
          }
          if (static_cast<size_t>(n) < sizeof chunk) return true;
          continue;
        }
        size_t room = cap - std::min(cap, buf->size());
        size_t keep = std::min(room, static_cast<size_t>(n));
        buf->append(chunk, keep);
        if (keep < static_cast<size_t>(n)) *truncated = true;
        if (static_cast<size_t>(n) < sizeof chunk) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      fd.reset();
      return false;
    }
    return true;
  }
};

// Wakes the wait loop's poll when a stop is requested.
struct WakeOnStop {
  int fd;
  void operator()() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

// Everything the wait loop tracks for one child.
struct Child {
  pid_t pid = -1;
  Fd pidfd;  // readable once the child has exited; absent on kernels without pidfd_open
  bool exited = false;
  Drain out, err;
  Fd in;
  std::string_view in_left;

  // Notes the child's exit without reaping it: until the final reap its pid, and with it the
  // process group's id, cannot be taken by an unrelated process that a kill would then hit.
  void notice_exit(bool block) {
    while (!exited) {
      siginfo_t info{};
      int rc =
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
      if (rc < 0 && errno == EINTR) continue;
      exited = rc < 0 || info.si_pid == pid;  // an error: not ours to wait for (SIGCHLD ignored)
      return;
    }
  }

  int reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  void feed_stdin() {
    while (!in_left.empty()) {
      ssize_t n = ::write(in.get(), in_left.data(), std::min<size_t>(in_left.size(), 65536));
      if (n > 0) {
        in_left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      break;  // the child closed its end: the rest is not wanted
    }
    in.reset();
  }

  bool busy() const { return out.fd.valid() || err.fd.valid() || !exited; }
};

// Waits for the child to finish and its pipes to close, feeding and draining as it goes, until
// the deadline passes or a stop is requested. Returns false when it gave up for either.
// No time limit is a deadline of time_point::max().
bool wait_loop(Child& c, SteadyClock::time_point deadline, const Options& opts, int wake_fd,
               Outcome& res) {
  while (c.busy()) {
    if (opts.stop.stop_requested()) {
      res.cancelled = true;
      return false;
    }
    auto now = SteadyClock::now();
    if (now >= deadline) {
      res.timed_out = true;
      return false;
    }
    if (!c.pidfd.valid()) c.notice_exit(false);
    if (!c.busy()) break;

    pollfd fds[5];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    int i_out = c.out.fd.valid() ? add(c.out.fd.get(), POLLIN) : -1;
    int i_err = c.err.fd.valid() ? add(c.err.fd.get(), POLLIN) : -1;
    int i_in = c.in.valid() ? add(c.in.get(), POLLOUT) : -1;
    int i_pid = !c.exited && c.pidfd.valid() ? add(c.pidfd.get(), POLLIN) : -1;
    if (wake_fd >= 0) add(wake_fd, POLLIN);

    int wait_ms = -1;
    if (deadline != SteadyClock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    // Without a pidfd the exit is noticed by polling waitpid.
    if (!c.exited && !c.pidfd.valid()) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);

    if (::poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (i_out >= 0 && fds[i_out].revents) c.out.read_some();
    if (i_err >= 0 && fds[i_err].revents) c.err.read_some();
    if (i_in >= 0 && fds[i_in].revents) c.feed_stdin();
    if (i_pid >= 0 && fds[i_pid].revents) c.notice_exit(true);
  }
  return true;
}

// Reads what the pipes still hold without waiting for writers that may never close them.
void drain_rest(Drain& d) {
  if (!d.fd.valid()) return;
  // The writers are dead (or escaped the group): take what the pipe holds, at most a bounded
  // amount, and stop.
  d.read_some();
  d.fd.reset();
}

void decode_status(int status, Outcome& res) {
  if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_status = -1;
    res.signal = WTERMSIG(status);
    res.core_dumped = WCOREDUMP(status);
  }
}

// Wires the child's standard descriptors and working folder.
void add_file_actions(posix_spawn_file_actions_t* fa, const Options& opts, const Pipes& p) {
  if (p.in) {
    posix_spawn_file_actions_adddup2(fa, p.in->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(fa, p.out.write.get(), 1);
  posix_spawn_file_actions_adddup2(fa, p.err ? p.err->write.get() : p.out.write.get(), 2);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(fa, opts.dir.c_str());
  // Descriptors opened by libraries without close-on-exec must not leak either.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
}

Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv,
                    const Options& opts, const Pipes& pipes) {
  SpawnSetup setup;
  add_file_actions(setup.actions(), opts, pipes);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> inherited = opts.env ? std::vector<std::string>() : ChildEnv();
  std::vector<char*> envs;
  for (const auto& e : opts.env ? *opts.env : inherited) {
    envs.push_back(const_cast<char*>(e.c_str()));
  }
  envs.push_back(nullptr);
  char** envp = envs.data();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), args.data(), envp);
  if (rc != 0) return fail(start_error("fork/exec", path, rc));
  return pid;
}

// Closes the child's ends in our process and hands ours to the wait loop.
void adopt_parent_ends(Pipes& p, const Options& opts, Child& c, Outcome& res) {
  p.out.write.reset();
  c.out = Drain{std::move(p.out.read), &res.output, &res.output_truncated, opts.output_cap,
                opts.keep_tail};
  set_nonblocking(c.out.fd.get());
  if (p.err) {
    p.err->write.reset();
    c.err = Drain{std::move(p.err->read), &res.errors, &res.errors_truncated, opts.output_cap,
                  opts.keep_tail};
    set_nonblocking(c.err.fd.get());
  }
  if (p.in) {
    p.in->read.reset();
    c.in = std::move(p.in->write);
    c.in_left = *opts.stdin_data;
    set_nonblocking(c.in.get());
    if (c.in_left.empty()) c.in.reset();
  }
}

// Checks the working folder first so that its absence is named as such.
Status check_dir(const std::string& dir) {
  if (dir.empty()) return ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(start_error("chdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(start_error("chdir", dir, ENOTDIR));
  return ok();
}

// Go's findExecutable: a file that is not a folder and that we may execute.
int find_executable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return EACCES;
  return 0;
}

Error exec_error(std::string_view name, std::string_view text) {
  return Error::other("exec: " + fmt::quote(name) + ": " + std::string(text));
}

constexpr const char* kSignalTexts[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

bool IsCredentialEntry(std::string_view entry) {
  for (std::string_view name : kCredentialVars) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

std::vector<std::string> ChildEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!IsCredentialEntry(*e)) env.emplace_back(*e);
  }
  return env;
}

Status make_undumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return fail(Errc::other, "prctl PR_SET_DUMPABLE: " + errno_text(errno));
  }
  return {};
}

std::string signal_text(int sig) {
  constexpr int n = sizeof kSignalTexts / sizeof kSignalTexts[0];
  if (sig > 0 && sig < n) return kSignalTexts[sig];
  return "signal " + std::to_string(sig);
}

std::string Outcome::status_text() const {
  // The child exited 0 just as it was stopped: say why the run still failed.
  if (exit_status == 0 && signal == 0 && cancelled) return "context canceled";
  if (exit_status == 0 && signal == 0 && timed_out) return "context deadline exceeded";
  if (exit_status >= 0 && signal == 0) return "exit status " + std::to_string(exit_status);
  std::string s = "signal: " + signal_text(signal);
  if (core_dumped) s += " (core dumped)";
  return s;
}

Result<std::string> look_path(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    int err = find_executable(file);
    if (err == 0) return file;
    return fail(exec_error(name, err == EACCES ? errno_text(EACCES) : os_error("stat", file, err)));
  }
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path ? env_path : "";
  while (env_path && *env_path) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = path::join(dir, file);
    if (!file.empty() && find_executable(candidate) == 0) {
      // A program found through a relative PATH entry would depend on where we stand.
      if (!path::is_abs(candidate)) {
        return fail(exec_error(name, "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(exec_error(name, "executable file not found in $PATH"));
}

Result<Outcome> run(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) return fail(Errc::other, "exec: no command");
  // The child does the work; this thread waits for it.
  BlockingWait blocked;
  // A name with a '/' is used as it stands; a missing file then shows as a failed start.
  Result<std::string> path = argv[0];
  if (argv[0].find('/') == std::string::npos) path = look_path(argv[0]);
  if (!path) return fail(path.error());
  if (auto st = check_dir(opts.dir); !st) return fail(st.error());
  auto pipes = make_pipes(opts);
  if (!pipes) return fail(pipes.error());
  std::optional<SigpipeHold> hold;
  if (opts.stdin_data) hold.emplace();

  auto pid = spawn(*path, argv, opts, *pipes);
  if (!pid) return fail(pid.error());
  const SteadyClock::time_point deadline =
      opts.timeout.count() > 0 ? SteadyClock::now() + opts.timeout : SteadyClock::time_point::max();
  Outcome res;
  Child c;
  c.pid = *pid;
  c.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0)));
  adopt_parent_ends(*pipes, opts, c, res);

  // A stop wakes the poll at once through this descriptor.
  Fd wake;
  std::optional<std::stop_callback<WakeOnStop>> on_stop;
  if (opts.stop.stop_possible()) {
    wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    on_stop.emplace(opts.stop, WakeOnStop{wake.get()});
  }
  if (!wait_loop(c, deadline, opts, wake.get(), res)) {
    // The whole group goes, grandchildren included, even when the leader has exited already.
    ::kill(-c.pid, SIGKILL);
    c.notice_exit(true);
    drain_rest(c.out);
    drain_rest(c.err);
  }
  on_stop.reset();
  decode_status(c.reap(), res);
  return res;
}

}  // namespace ludra::proc
