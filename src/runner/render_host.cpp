#include "runner/render_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/file_digest.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/text.h"
#include "runner/render_paths.h"

namespace ludra::runner {

namespace {

// A program whose standard input or standard output is a pipe of ours, for content that streams
// through it; its standard error is kept (the last kRenderOutputTail bytes) for the failure text.
// It runs in a process group of its own, killed when stop fires.
class PipedChild {
 public:
  enum class Dir { to_child, from_child };

  static Result<std::unique_ptr<PipedChild>> Start(const std::vector<std::string>& argv, Dir dir,
                                                   std::stop_token stop) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(Errc::other, "pipe: " + errno_text(errno));
    Fd read_end(p[0]), write_end(p[1]);
    // A deep pipe lets the two sides run at their own pace instead of in 64 KiB steps.
    (void)::fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
    Fd err(::memfd_create("ssh-stderr", MFD_CLOEXEC));
    if (!err.valid()) return fail(Errc::other, "memfd_create: " + errno_text(errno));
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));

    proc::SpawnSetup setup;
    const bool to_child = dir == Dir::to_child;
    posix_spawn_file_actions_adddup2(setup.actions(), to_child ? read_end.get() : null.get(), 0);
    posix_spawn_file_actions_adddup2(setup.actions(), to_child ? null.get() : write_end.get(), 1);
    posix_spawn_file_actions_adddup2(setup.actions(), err.get(), 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The coordinator's credentials stay with the runner (proc::ChildEnv).
    const std::vector<std::string> env_entries = proc::ChildEnv();
    std::vector<char*> env;
    for (const std::string& e : env_entries) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), env.data());
    if (rc != 0) return fail(fs::os_failure("exec", argv[0], rc));
    auto child = std::unique_ptr<PipedChild>(new PipedChild(pid, std::move(err)));
    child->ours_ = to_child ? std::move(write_end) : std::move(read_end);
    child->kill_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([pid] { ::kill(-pid, SIGKILL); }));
    return child;
  }

  ~PipedChild() {
    CloseOurEnd();
    Wait();
  }

  [[nodiscard]] Status Write(std::string_view data) {
    // A gone reader gives EPIPE here rather than a signal that ends the process.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    Status st;
    while (!data.empty()) {
      ssize_t n = ::write(ours_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = fail(Errc::upstream, "write to ssh: " + errno_text(errno));
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return st;
  }

  [[nodiscard]] Result<size_t> Read(char* buf, size_t max) {
    for (;;) {
      ssize_t n = ::read(ours_.get(), buf, max);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(Errc::upstream, "read from ssh: " + errno_text(errno));
    }
  }

  void CloseOurEnd() { ours_.reset(); }

  // The exit status (-1 after a signal) and the standard error; waits once.
  CommandResult Wait() {
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      result_.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      kill_.reset();
      off_t size = ::lseek(err_.get(), 0, SEEK_END);
      off_t from = std::max<off_t>(0, size - static_cast<off_t>(kRenderOutputTail));
      result_.output.resize(static_cast<size_t>(size - from));
      ssize_t n = ::pread(err_.get(), result_.output.data(), result_.output.size(), from);
      result_.output.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return result_;
  }

 private:
  PipedChild(pid_t pid, Fd err) : pid_(pid), err_(std::move(err)) {}

  pid_t pid_;
  Fd err_;
  Fd ours_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> kill_;
  CommandResult result_;
};

std::string CopyFailure(std::string_view what, const Result<CommandResult>& r) {
  return std::string(what) + " exit " + std::to_string(r->exit_status) + ": " +
         FirstLine(r->output);
}

}  // namespace

Result<std::string> SafeBaseName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (base.empty() || base == "." || base == "..") {
    return fail(Errc::bad_input, "unsafe file name " + fmt::quote(name));
  }
  return base;
}

std::string rsyncSource(std::string_view src, std::string_view machine) {
  size_t colon = src.find(':');
  if (colon == std::string_view::npos) return std::string(src);  // a path without a host
  std::string_view host = src.substr(0, colon);
  if (host.empty() || host == "localhost" || text::to_lower(host) == text::to_lower(machine)) {
    return std::string(src.substr(colon + 1));
  }
  return "";
}

RenderHost::RenderHost(RenderConfig section, CommandRunner run)
    : section_(std::move(section)), run_(std::move(run)) {}

Status RenderHost::mkdirRemote(std::stop_token stop, const std::string& folder) const {
  std::vector<std::string> args = sshBaseOpts(section_);
  args.push_back(sshTarget(section_));
  args.push_back("mkdir -p " + shellQuote(folder));
  auto r = run_(stop, "ssh", args);
  if (!r || r->exit_status != 0) {
    return fail(Errc::upstream,
                "prepare remote workdir: err=" + (r ? std::string("<nil>") : r.error().message) +
                    " code=" + std::to_string(r ? r->exit_status : -1));
  }
  return {};
}

// The operands of rsync follow "--": a name from outside that begins with "-" is a file, never an
// option.
Status RenderHost::rsyncTo(std::stop_token stop, const std::string& source,
                           const std::string& remote) const {
  std::string shell = "ssh";
  for (const std::string& o : sshBaseOpts(section_)) shell += " " + o;
  // No compression: render inputs (images, scenes, caches) are mostly compressed already, and on
  // the local network the host sits on it costs more time than it saves.
  // --mkpath: the copy need not wait for the remote folder to be made first.
  auto r = run_(stop, "rsync",
                {"-a", "--mkpath", "-e", shell, "--", source, sshTarget(section_) + ":" + remote});
  if (!r) return fail(wrap("rsync", r.error()));
  if (r->exit_status != 0) return fail(Errc::upstream, CopyFailure("rsync", r));
  return {};
}

Status RenderHost::pushStream(
    std::stop_token stop, const std::string& remote,
    const std::function<Status(const std::function<Status(std::string_view)>& write)>& produce)
    const {
  std::vector<std::string> argv{"ssh"};
  for (const std::string& o : sshBaseOpts(section_)) argv.push_back(o);
  argv.push_back(sshTarget(section_));
  // The folder is made on the way, so the copy need not wait for it to be made first.
  const size_t slash = remote.rfind('/');
  std::string line = "cat > " + shellQuote(remote);
  if (slash != std::string::npos && slash > 0) {
    line = "mkdir -p -- " + shellQuote(remote.substr(0, slash)) + " && " + line;
  }
  argv.push_back(line);
  auto started = PipedChild::Start(argv, PipedChild::Dir::to_child, stop);
  if (!started) return fail(wrap("push", started.error()));
  auto& child = *started;
  bool write_failed = false;
  Status produced = produce([&](std::string_view piece) {
    Status st = child->Write(piece);
    if (!st) write_failed = true;
    return st;
  });
  child->CloseOurEnd();
  CommandResult r = child->Wait();
  // A write fails when ssh has gone; its exit says why.
  if (!produced && !(write_failed && r.exit_status != 0)) return produced;
  if (r.exit_status != 0) {
    return fail(Errc::upstream,
                "push exit " + std::to_string(r.exit_status) + ": " + FirstLine(r.output));
  }
  return {};
}

Result<records::File> RenderHost::pullStream(
    std::stop_token stop, const std::string& remote,
    const std::function<Result<records::File>(net::BodySource source)>& consume) const {
  std::vector<std::string> argv{"ssh"};
  for (const std::string& o : sshBaseOpts(section_)) argv.push_back(o);
  argv.push_back(sshTarget(section_));
  argv.push_back("cat -- " + shellQuote(remote));
  auto started = PipedChild::Start(argv, PipedChild::Dir::from_child, stop);
  if (!started) return fail(wrap("pull", started.error()));
  auto& child = *started;
  // The end of the content is the end of the copy: only a clean exit lets the source end, so a
  // file the host could not read is never stored half or empty.
  std::optional<Error> copy_failed;
  auto source = [&](char* buf, size_t max) -> Result<size_t> {
    auto n = child->Read(buf, max);
    if (!n || *n > 0) return n;
    CommandResult r = child->Wait();
    if (r.exit_status != 0) {
      copy_failed = Error{Errc::upstream, "pull exit " + std::to_string(r.exit_status) + ": " +
                                              FirstLine(r.output)};
      return fail(*copy_failed);
    }
    return size_t{0};
  };
  auto stored = consume(source);
  child->CloseOurEnd();
  child->Wait();
  if (copy_failed) return fail(*copy_failed);
  return stored;
}

Status materializeInputs(const Client& client, const RenderHost& host, std::stop_token stop,
                         const records::Task& task, const std::string& work_dir,
                         const std::string& machine) {
  std::vector<std::string> ids = parseInputs(task);
  if (ids.empty()) return {};
  const std::string folder = work_dir.empty() ? "." : work_dir;
  // The folder is made beside the first copies (which make it too, so none waits for it); its
  // failure still names the job's failure first.
  auto made = std::async(std::launch::async, [&] { return host.mkdirRemote(stop, folder); });
  std::optional<Status> folder_ready;
  auto await_folder = [&]() -> Status {
    if (!folder_ready) folder_ready = made.get();
    return *folder_ready;
  };

  for (const std::string& id : ids) {
    auto meta = client.GetFileMeta(stop, id);
    if (!meta) {
      (void)await_folder();
      return fail(wrap("file " + id + " meta", meta.error()));
    }
    auto base = SafeBaseName(meta->name);
    if (base) {
      if (auto st = CheckInputName(*base); !st) base = fail(st.error());
    }
    if (!base) {
      (void)await_folder();
      return fail(wrap("file " + id, base.error()));
    }
    const std::string remote = folder + "/" + *base;

    std::string via = "server";
    if (!meta->src.empty()) {
      // A direct copy only of the very content the record describes: the file at the recorded
      // path may have changed (or be someone else's) since it was recorded.
      std::string local = rsyncSource(meta->src, machine);
      Status direct = fail(Errc::bad_input, "source is not on this machine");
      if (!local.empty()) {
        auto sum = file_sha256(local);
        if (!sum) {
          direct = fail(sum.error());
        } else if (*sum != meta->sha256) {
          direct = fail(Errc::conflict, "content differs from the recorded sha256");
        } else {
          direct = host.rsyncTo(stop, local, remote);
        }
      }
      if (direct) {
        via = "rsync";
      } else {
        log::line("fast-path rsync for " + meta->name + " failed (" + direct.error().message +
                  "); falling back to server");
      }
    }
    if (via == "server") {
      bool write_failed = false;
      bool download_failed = false;
      Status st = host.pushStream(stop, remote, [&](const auto& write) {
        Status got = client.DownloadFileTo(stop, id, [&](std::string_view piece) {
          Status w = write(piece);
          if (!w) write_failed = true;
          return w;
        });
        download_failed = !got && !write_failed;
        return got;
      });
      if (!st) {
        if (auto ready = await_folder(); !ready) return ready;
        if (download_failed) return fail(wrap("download " + meta->name, st.error()));
        return st;
      }
    }
    log::line("staged input " + meta->name + " (via " + via + ") -> " + host.section().ssh_host +
              ":" + remote);
  }
  return await_folder();
}

Result<std::vector<std::string>> captureOutputs(const Client& client, const RenderHost& host,
                                                std::stop_token stop, const records::Task& task,
                                                const std::string& work_dir,
                                                uint64_t max_file_bytes) {
  std::vector<std::string> ids;
  for (const std::string& p : parseOutputs(task)) {
    auto base = SafeBaseName(p);
    if (!base) return fail(wrap("fetch output " + p, base.error()));
    auto remote = OutputPath(host.section(), work_dir, p);
    if (!remote) return fail(remote.error());
    bool fetch_failed = false;
    uint64_t taken = 0;
    auto f = host.pullStream(stop, *remote, [&](net::BodySource source) {
      return client.UploadStream(
          stop, task.id, *base, "output", [&](char* buf, size_t max) -> Result<size_t> {
            auto n = source(buf, max);
            if (n) taken += *n;
            if (n && taken > max_file_bytes) {
              n = fail(Errc::bad_input,
                       "larger than maxFileMiB (" + std::to_string(max_file_bytes >> 20) + " MiB)");
            }
            if (!n) fetch_failed = true;
            return n;
          });
    });
    if (!f) {
      return fail(wrap((fetch_failed ? "fetch output " : "upload output ") + p, f.error()));
    }
    log::line("captured output " + p + " -> file " + f->id);
    ids.push_back(f->id);
  }
  return ids;
}

}  // namespace ludra::runner
