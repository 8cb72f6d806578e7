#include "runner/render.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <thread>
#include <utility>

#include "base/cancel.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/text.h"
#include "executor/tools.h"
#include "runner/render_host.h"
#include "runner/render_paths.h"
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

}  // namespace

const std::vector<std::string>& DefaultRenderAllowList() {
  static const std::vector<std::string> list{
      "blender", "ffmpeg", "ffprobe",    "magick",   "convert",  "oidnDenoise", "python3", "python",
      "bash",    "sh",     "nvidia-smi", "rocm-smi", "rocminfo", "echo",        "true",
  };
  return list;
}

Result<RenderJob> parseRenderJob(const records::Task& task, const RenderConfig& section) {
  RenderJob job;
  job.command = std::string(text::trim_space(task.brief));
  if (job.command.empty()) return fail(Errc::bad_input, "render: empty command");
  job.timeout = std::chrono::seconds(section.timeout_sec > 0 ? section.timeout_sec : 3600);
  std::string workdir;
  for (const std::string& ref : task.context_refs) {
    if (auto dir = KeyValue(ref, "workdir")) {
      workdir = *dir;
    } else if (auto t = KeyValue(ref, "timeout")) {
      int64_t sec = 0;
      const char* end = t->data() + t->size();
      auto [p, ec] = std::from_chars(t->data(), end, sec);
      // At most ten years, so the clock cannot overflow.
      if (ec == std::errc{} && p == end && sec > 0) {
        job.timeout = std::chrono::seconds(std::min<int64_t>(sec, int64_t{315360000}));
      }
    }
  }
  auto folder = JobFolder(section, workdir);
  if (!folder) return fail(folder.error());
  job.work_dir = std::move(*folder);
  return job;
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
  // A remote terminal writes each line feed as two bytes, which the result turns back into one:
  // twice the tail is kept so that the last kRenderOutputTail bytes survive that whole.
  proc::Options opts{.stop = stop, .output_cap = 2 * kRenderOutputTail, .keep_tail = true};
  // Under a remote terminal the job's input is that terminal, which never ends by itself: its
  // end-of-input character makes a command that reads its input see the end at once, as it would
  // without a terminal.
  if (std::find(args.begin(), args.end(), "-tt") != args.end()) opts.stdin_data = "\x04";
  auto o = proc::run(argv, opts);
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

std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

namespace {

// Runs the job's line ($1) under the login shell in a session of its own, its input the
// terminal's, and waits for it. A command may ignore the hang-up that ends the session when our
// ssh goes (a time-out or a stop kills it): the wrapper, which keeps the terminal, gets the
// hang-up instead and kills the job's whole process group, and the job itself should the hang-up
// come before the job has its session.
constexpr std::string_view kJobWrapper =
    "exec 3<&0; setsid \"${SHELL:-/bin/sh}\" -c \"$1\" 0<&3 3<&- & pid=$!; exec 3<&-; "
    "trap 'kill -KILL -$pid $pid 2>/dev/null; exit 129' HUP INT TERM; wait $pid";

}  // namespace

std::vector<std::string> buildSSHArgs(const RenderConfig& section, std::string_view command,
                                      std::string_view work_dir) {
  std::vector<std::string> args = sshBaseOpts(section);
  // A terminal on the host: when our ssh goes, the remote session is hung up and the command
  // with it. The log level keeps ssh's own "Connection closed" note out of the job's output; the
  // section's options come first, so one of its own LogLevel settings wins.
  args.insert(args.end(), {"-tt", "-o", "LogLevel=ERROR", sshTarget(section)});
  std::string line(command);
  if (!work_dir.empty()) line = "cd " + shellQuote(work_dir) + " && " + line;
  args.push_back("exec sh -c " + shellQuote(kJobWrapper) + " ludra-job " + shellQuote(line));
  return args;
}

Status checkRenderCommand(const RenderJob& job, const RenderConfig& section) {
  std::vector<std::string> allowed(section.allowed_cmds.begin(), section.allowed_cmds.end());
  if (allowed.empty()) allowed = DefaultRenderAllowList();
  if (auto st = executor::CommandAllowed(job.command, allowed); !st) {
    return fail(wrap("render", st.error()));
  }
  return {};
}

Result<RenderOutcome> runRender(std::stop_token stop, const CommandRunner& run,
                                const RenderConfig& section, const records::Task& task) {
  auto job = parseRenderJob(task, section);
  if (!job) return fail(job.error());
  if (auto st = checkRenderCommand(*job, section); !st) return fail(st.error());

  std::stop_source limit;
  std::stop_callback follow(stop, [&] { limit.request_stop(); });
  std::atomic<bool> timed_out{false};
  std::jthread timer([&limit, &timed_out, t = job->timeout](std::stop_token own) {
    if (sleep_for(own, t)) {
      timed_out = true;
      limit.request_stop();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run(limit.get_token(), "ssh", buildSSHArgs(section, job->command, job->work_dir));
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

void handleRenderWith(Runner& runner, std::stop_token stop, const records::Task& task,
                      const CommandRunner& run) {
  const RenderConfig& section = *runner.config().render;
  auto job = parseRenderJob(task, section);
  if (!job) return runner.reportFail(stop, task.id, job.error().message);
  // Refused before anything reaches the host.
  if (auto st = checkRenderCommand(*job, section); !st) {
    return runner.reportFail(stop, task.id, st.error().message);
  }
  for (const std::string& p : parseOutputs(task)) {
    if (auto remote = OutputPath(section, job->work_dir, p); !remote) {
      return runner.reportFail(stop, task.id, remote.error().message);
    }
  }
  RenderHost host(section, run);
  std::string machine = runner.config().host;
  if (machine.empty()) {
    auto h = runner.hostname();
    if (h) machine = *h;
  }
  if (auto st = materializeInputs(runner.client(), host, stop, task, job->work_dir, machine); !st) {
    return runner.reportFail(stop, task.id, "render: stage inputs: " + st.error().message);
  }
  auto outcome = runRender(stop, run, section, task);
  if (!outcome) return runner.reportFail(stop, task.id, outcome.error().message);
  if (!outcome->passed) {
    return runner.reportFail(stop, task.id, "render job did not pass: " + FirstLine(outcome->text));
  }
  auto ids = captureOutputs(runner.client(), host, stop, task, job->work_dir,
                            runner.config().MaxFileBytes());
  if (!ids) return runner.reportFail(stop, task.id, "render: " + ids.error().message);

  std::string result = outcome->text;
  if (!ids->empty()) {
    result += "\n\noutputs: ";
    for (size_t i = 0; i < ids->size(); ++i) result += (i ? ", " : "") + (*ids)[i];
  }
  ReportOutcome sent = runner.reportComplete(stop, task.id, result, "report render for " + task.id,
                                             Charge{runner.render_endpoint_id(), 0, 0, "render"});
  if (sent != ReportOutcome::delivered) return;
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
