#include "runner/render.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/duration.h"
#include "base/errno_text.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/text.h"
#include "executor/tools.h"
#include "runner/runner.h"

namespace ludra::runner {

namespace {

constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kOutputPrefix = "output:";
constexpr std::string_view kTruncatedMarker = "\u2026 [output truncated]\n";

// The "key=value" reference's value when its key, trimmed, is exactly key.
std::optional<std::string> KeyValue(std::string_view ref, std::string_view key) {
  size_t eq = ref.find('=');
  if (eq == std::string_view::npos || text::trim_space(ref.substr(0, eq)) != key) {
    return std::nullopt;
  }
  return std::string(text::trim_space(ref.substr(eq + 1)));
}

std::vector<std::string> Prefixed(const records::Task& task, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& ref : task.context_refs) {
    if (!ref.starts_with(prefix)) continue;
    std::string rest(text::trim_space(std::string_view(ref).substr(prefix.size())));
    if (!rest.empty()) out.push_back(std::move(rest));
  }
  return out;
}

std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// A pseudo-terminal writes every line break as "\r\n"; the result shows the job's own breaks.
std::string FromTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string RoundedSeconds(std::chrono::steady_clock::duration d) {
  return duration::format(
      duration::round(std::chrono::duration_cast<duration::Nanos>(d), std::chrono::seconds(1)));
}

// A fresh local folder "<prefix><random>" under the temporary folder, removed with its contents
// when the object goes.
class ScratchDir {
 public:
  static Result<ScratchDir> Make(const std::string& prefix) {
    std::string tmpl = fs::temp_dir() + "/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return fail(fs::os_failure("mkdtemp", tmpl, errno));
    }
    return ScratchDir(std::move(tmpl));
  }
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The SHA-256 of a local file in lower-case hex, read in pieces.
Result<std::string> FileSha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fs::os_failure("open", path, errno));
  crypto::Sha256 h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(fs::os_failure("read", path, err));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.finish_hex();
}

std::string CopyFailure(std::string_view what, const Result<CommandResult>& r) {
  return std::string(what) + " exit " + std::to_string(r->exit_status) + ": " +
         FirstLine(r->output);
}

}  // namespace

const std::vector<std::string>& DefaultRenderAllowList() {
  static const std::vector<std::string> list{
      "blender", "ffmpeg", "ffprobe",    "magick",   "convert",  "oidnDenoise", "python3", "python",
      "bash",    "sh",     "nvidia-smi", "rocm-smi", "rocminfo", "echo",        "true",
  };
  return list;
}

Result<RenderSpec> parseRenderSpec(const records::Task& task, const RenderConfig& section) {
  RenderSpec spec;
  spec.command = std::string(text::trim_space(task.brief));
  if (spec.command.empty()) return fail(Errc::bad_input, "render: empty command");
  spec.work_dir = section.work_dir;
  spec.timeout = std::chrono::seconds(section.timeout_sec > 0 ? section.timeout_sec : 3600);
  for (const std::string& ref : task.context_refs) {
    if (auto dir = KeyValue(ref, "workdir")) {
      spec.work_dir = *dir;
    } else if (auto t = KeyValue(ref, "timeout")) {
      int64_t sec = 0;
      const char* end = t->data() + t->size();
      auto [p, ec] = std::from_chars(t->data(), end, sec);
      // At most ten years, so the clock cannot overflow.
      if (ec == std::errc{} && p == end && sec > 0) {
        spec.timeout = std::chrono::seconds(std::min<int64_t>(sec, int64_t{315360000}));
      }
    }
  }
  return spec;
}

std::vector<std::string> parseInputs(const records::Task& task) {
  return Prefixed(task, kFilePrefix);
}

std::vector<std::string> parseOutputs(const records::Task& task) {
  return Prefixed(task, kOutputPrefix);
}

Result<CommandResult> execCommandRunner(std::stop_token stop, const std::string& program,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto o = proc::run(argv, {.stop = stop, .output_cap = kRenderOutputTail, .keep_tail = true});
  if (!o) return fail(o.error());
  return CommandResult{std::move(o->output), o->exit_status, o->output_truncated};
}

std::vector<std::string> sshBaseOpts(const RenderConfig& section) {
  std::vector<std::string> opts{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
  opts.insert(opts.end(), section.ssh_opts.begin(), section.ssh_opts.end());
  return opts;
}

std::string sshTarget(const RenderConfig& section) {
  return section.ssh_user.empty() ? section.ssh_host : section.ssh_user + "@" + section.ssh_host;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string tailBytes(std::string_view output, bool truncated) {
  if (output.size() > kRenderOutputTail) {
    output = output.substr(output.size() - kRenderOutputTail);
    truncated = true;
  }
  if (!truncated) return std::string(output);
  return std::string(kTruncatedMarker) + std::string(output);
}

std::vector<std::string> buildSSHArgs(const RenderConfig& section, std::string_view command,
                                      std::string_view work_dir) {
  std::vector<std::string> args = sshBaseOpts(section);
  // A terminal on the host: when our ssh goes, the remote session is hung up and the command
  // with it. The log level keeps ssh's own "Connection closed" note out of the job's output; the
  // section's options come first, so one of its own LogLevel settings wins.
  args.insert(args.end(), {"-tt", "-o", "LogLevel=ERROR", sshTarget(section)});
  if (work_dir.empty()) {
    args.emplace_back(command);
  } else {
    args.push_back("cd " + shellQuote(work_dir) + " && " + std::string(command));
  }
  return args;
}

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
  if (colon == std::string_view::npos) return "";
  std::string_view host = src.substr(0, colon);
  if (host.empty() || host == "localhost" || text::to_lower(host) == text::to_lower(machine)) {
    return std::string(src.substr(colon + 1));
  }
  return "";
}

Status checkRenderCommand(const RenderSpec& spec, const RenderConfig& section) {
  std::vector<std::string> allowed(section.allowed_cmds.begin(), section.allowed_cmds.end());
  if (allowed.empty()) allowed = DefaultRenderAllowList();
  if (auto st = executor::CommandAllowed(spec.command, allowed); !st) {
    return fail(wrap("render", st.error()));
  }
  return {};
}

Result<RenderOutcome> runRender(std::stop_token stop, const CommandRunner& run,
                                const RenderConfig& section, const records::Task& task) {
  auto spec = parseRenderSpec(task, section);
  if (!spec) return fail(spec.error());
  if (auto st = checkRenderCommand(*spec, section); !st) return fail(st.error());

  std::stop_source limit;
  std::stop_callback follow(stop, [&] { limit.request_stop(); });
  std::atomic<bool> timed_out{false};
  std::jthread timer([&limit, &timed_out, t = spec->timeout](std::stop_token own) {
    if (sleep_for(own, t)) {
      timed_out = true;
      limit.request_stop();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run(limit.get_token(), "ssh", buildSSHArgs(section, spec->command, spec->work_dir));
  const std::string dur = RoundedSeconds(std::chrono::steady_clock::now() - start);
  timer.request_stop();
  timer.join();

  if (timed_out) {
    std::string out = r ? tailBytes(FromTerminal(r->output), r->truncated) : "";
    return RenderOutcome{"host=" + section.ssh_host + " TIMED OUT after " + dur + "\n\n" + out,
                         false};
  }
  if (!r) return fail(wrap("render: ssh exec", r.error()));
  const bool passed = r->exit_status == 0;
  return RenderOutcome{"host=" + section.ssh_host + " exit=" + std::to_string(r->exit_status) +
                           " passed=" + (passed ? "true" : "false") + " dur=" + dur + "\n\n" +
                           tailBytes(FromTerminal(r->output), r->truncated),
                       passed};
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

// The operands of scp and rsync follow "--": a name from outside that begins with "-" is a file,
// never an option.
Status RenderHost::scpTo(std::stop_token stop, const std::string& local,
                         const std::string& remote) const {
  std::vector<std::string> args = sshBaseOpts(section_);
  args.insert(args.end(), {"--", local, sshTarget(section_) + ":" + remote});
  auto r = run_(stop, "scp", args);
  if (!r) return fail(wrap("scp push", r.error()));
  if (r->exit_status != 0) return fail(Errc::upstream, CopyFailure("scp push", r));
  return {};
}

Status RenderHost::scpFrom(std::stop_token stop, const std::string& remote,
                           const std::string& local) const {
  std::vector<std::string> args = sshBaseOpts(section_);
  args.insert(args.end(), {"--", sshTarget(section_) + ":" + remote, local});
  auto r = run_(stop, "scp", args);
  if (!r) return fail(wrap("scp pull", r.error()));
  if (r->exit_status != 0) return fail(Errc::upstream, CopyFailure("scp pull", r));
  return {};
}

Status RenderHost::rsyncTo(std::stop_token stop, const std::string& source,
                           const std::string& remote) const {
  std::string shell = "ssh";
  for (const std::string& o : sshBaseOpts(section_)) shell += " " + o;
  auto r =
      run_(stop, "rsync", {"-az", "-e", shell, "--", source, sshTarget(section_) + ":" + remote});
  if (!r) return fail(wrap("rsync", r.error()));
  if (r->exit_status != 0) return fail(Errc::upstream, CopyFailure("rsync", r));
  return {};
}

Status materializeInputs(const Client& client, const RenderHost& host, std::stop_token stop,
                         const records::Task& task, const std::string& work_dir,
                         const std::string& machine) {
  std::vector<std::string> ids = parseInputs(task);
  if (ids.empty()) return {};
  const std::string folder = work_dir.empty() ? "." : work_dir;
  if (auto st = host.mkdirRemote(stop, folder); !st) return st;
  auto stage = ScratchDir::Make("ludra-stage-");
  if (!stage) return fail(stage.error());

  for (const std::string& id : ids) {
    auto meta = client.GetFileMeta(stop, id);
    if (!meta) return fail(wrap("file " + id + " meta", meta.error()));
    auto base = SafeBaseName(meta->name);
    if (!base) return fail(wrap("file " + id, base.error()));
    const std::string remote = folder + "/" + *base;

    std::string via = "server";
    if (!meta->src.empty()) {
      // A direct copy only of the very content the record describes: the file at the recorded
      // path may have changed (or be someone else's) since it was recorded.
      std::string local = rsyncSource(meta->src, machine);
      Status direct = fail(Errc::bad_input, "source is not on this machine");
      if (!local.empty()) {
        auto sum = FileSha256(local);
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
      const std::string local = stage->path() + "/" + *base;
      if (auto st = client.DownloadFile(stop, id, local); !st) {
        return fail(wrap("download " + meta->name, st.error()));
      }
      if (auto st = host.scpTo(stop, local, remote); !st) return st;
      std::error_code ec;
      std::filesystem::remove(local, ec);  // one input's copy at a time on this disk
    }
    log::line("staged input " + meta->name + " (via " + via + ") -> " + host.section().ssh_host +
              ":" + remote);
  }
  return {};
}

Result<std::vector<std::string>> captureOutputs(const Client& client, const RenderHost& host,
                                                std::stop_token stop, const records::Task& task,
                                                const std::string& work_dir) {
  std::vector<std::string> ids;
  std::vector<std::string> paths = parseOutputs(task);
  if (paths.empty()) return ids;
  auto out = ScratchDir::Make("ludra-out-");
  if (!out) return fail(out.error());
  for (const std::string& p : paths) {
    auto base = SafeBaseName(p);
    if (!base) return fail(wrap("fetch output " + p, base.error()));
    const std::string remote = work_dir.empty() || p.starts_with("/") ? p : work_dir + "/" + p;
    const std::string local = out->path() + "/" + *base;
    if (auto st = host.scpFrom(stop, remote, local); !st) {
      return fail(wrap("fetch output " + p, st.error()));
    }
    auto f = client.UploadFile(stop, task.id, *base, "output", local);
    if (!f) return fail(wrap("upload output " + p, f.error()));
    std::error_code ec;
    std::filesystem::remove(local, ec);
    log::line("captured output " + p + " -> file " + f->id);
    ids.push_back(f->id);
  }
  return ids;
}

void handleRenderWith(Runner& runner, std::stop_token stop, const records::Task& task,
                      const CommandRunner& run) {
  const RenderConfig& section = *runner.config().render;
  auto spec = parseRenderSpec(task, section);
  if (!spec) return runner.reportFail(stop, task.id, spec.error().message);
  // Refused before anything reaches the host.
  if (auto st = checkRenderCommand(*spec, section); !st) {
    return runner.reportFail(stop, task.id, st.error().message);
  }
  RenderHost host(section, run);
  std::string machine = runner.config().host;
  if (machine.empty()) {
    auto h = runner.hostname();
    if (h) machine = *h;
  }
  if (auto st = materializeInputs(runner.client(), host, stop, task, spec->work_dir, machine);
      !st) {
    return runner.reportFail(stop, task.id, "render: stage inputs: " + st.error().message);
  }
  auto outcome = runRender(stop, run, section, task);
  if (!outcome) return runner.reportFail(stop, task.id, outcome.error().message);
  if (!outcome->passed) {
    return runner.reportFail(stop, task.id, "render job did not pass: " + FirstLine(outcome->text));
  }
  auto ids = captureOutputs(runner.client(), host, stop, task, spec->work_dir);
  if (!ids) return runner.reportFail(stop, task.id, "render: " + ids.error().message);

  std::string result = outcome->text;
  if (!ids->empty()) {
    result += "\n\noutputs: ";
    for (size_t i = 0; i < ids->size(); ++i) result += (i ? ", " : "") + (*ids)[i];
  }
  if (auto st = runner.client().Complete(stop, task.id, result); !st) {
    log::line("report render for " + task.id + ": " + st.error().message);
    return;
  }
  runner.ledgerTokens(stop, task.id, runner.render_endpoint_id(), 0, 0, "render");
  log::line("rendered task " + task.id + " on " + section.ssh_host + " (" +
            FirstLine(outcome->text) + "; " + std::to_string(ids->size()) + " output(s))");
}

void handleRender(Runner& runner, std::stop_token stop, const records::Task& task) {
  handleRenderWith(runner, stop, task, execCommandRunner);
}

Result<std::string> registerRenderEndpoint(Runner& runner, std::stop_token stop,
                                           const std::string& machine) {
  const RenderConfig& section = *runner.config().render;
  const std::string label =
      section.gpu_label.empty() ? "gpu:" + section.ssh_host : section.gpu_label;
  EndpointConfig ep;
  ep.provider = "render";
  ep.base_url = "ssh://" + section.ssh_host;
  ep.model = label;
  auto id = runner.client().RegisterEndpoint(stop, machine, ep);
  if (!id) {
    log::line("register render endpoint " + section.ssh_host + ": " + id.error().message);
    return fail(id.error());
  }
  log::line("registered render target " + section.ssh_host + " (" + label + ")");
  return id;
}

}  // namespace ludra::runner
