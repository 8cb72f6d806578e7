// "run": one shell line in the work folder under the allow-list, a time limit and an output cap.
#include <cstdlib>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/fmt.h"
#include "base/proc.h"
#include "base/text.h"
#include "executor/tool_impl.h"

namespace ludra::executor {

namespace {

struct RunArgs {
  std::string command;
  static constexpr auto json_fields() {
    return std::tuple{json::field("command", &RunArgs::command)};
  }
};

// Ways a single segment could start programs the leading-program check never sees.
constexpr std::string_view kSubstitutions[] = {"`", "$(", "<(", ">("};

// A lone "&" runs what precedes it in the background and starts a new command; in "2>&1", ">&2",
// "<&3" and "&>file" it belongs to a redirection instead.
bool IsRedirectionAmpersand(std::string_view line, size_t i) {
  if (i > 0 && (line[i - 1] == '>' || line[i - 1] == '<')) return true;
  return i + 1 < line.size() && line[i + 1] == '>';
}

// The line cut at every command separator.
std::vector<std::string_view> Segments(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    bool cut = i == line.size();
    if (!cut) {
      char c = line[i];
      cut = c == '|' || c == ';' || c == '\n' || (c == '&' && !IsRedirectionAmpersand(line, i));
    }
    if (cut) {
      out.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The program a segment starts: its first word that is not a variable assignment, after the last
// "/"; empty when the segment has none.
std::string LeadingProgram(std::string_view segment) {
  for (const std::string& word : text::fields(segment)) {
    bool assignment = word.find('=') != std::string::npos && word.find('/') == std::string::npos;
    if (assignment) continue;
    size_t slash = word.rfind('/');
    return slash == std::string::npos ? word : word.substr(slash + 1);
  }
  return "";
}

Result<std::string> RunCommand(const RunPolicy& policy, std::stop_token stop,
                               const std::string& work_dir, std::string_view args) {
  auto a = detail::DecodeArgs<RunArgs>(args);
  if (!a) return fail(a.error());
  if (auto st = CommandAllowed(a->command, policy.allowed); !st) return fail(st.error());

  proc::Options opts;
  opts.dir = work_dir;
  opts.env = MinimalEnv();
  opts.timeout = policy.timeout;
  opts.stop = stop;
  opts.output_cap = static_cast<size_t>(policy.max_output_bytes);
  auto res = proc::run({"bash", "-lc", a->command}, opts);
  if (!res) return fail(wrap("run command", res.error()));
  if (res->timed_out) {
    return fail(Error::other("command timed out after " + duration::format(policy.timeout)));
  }
  if (res->exit_status < 0 || res->signal != 0) {
    return fail(Error::other("run command: " + res->status_text()));
  }
  std::string note = res->output_truncated ? "\n… [output truncated]" : "";
  return "$ " + a->command + "\n" + res->output + note + "\n[exit " +
         std::to_string(res->exit_status) + "]";
}

}  // namespace

RunPolicy HardenedPolicy() {
  return {.allowed = {"go",   "gofmt",  "git",   "cargo", "rustc", "npm",  "npx",     "node",
                      "make", "bash",   "sh",    "ls",    "cat",   "grep", "rg",      "sed",
                      "awk",  "echo",   "test",  "true",  "false", "env",  "python3", "python",
                      "pip",  "pytest", "mkdir", "rm",    "cp",    "mv",   "touch",   "head",
                      "tail", "wc",     "diff",  "sort",  "uniq",  "find", "cd",      "pwd"},
          .max_output_bytes = kDefaultMaxOutputBytes,
          .timeout = kDefaultRunTimeout};
}

Tool MakeRun(const RunPolicy& policy) {
  RunPolicy p = policy;
  if (p.max_output_bytes <= 0) p.max_output_bytes = kDefaultMaxOutputBytes;
  if (p.timeout <= std::chrono::milliseconds::zero()) p.timeout = kDefaultRunTimeout;
  Tool t;
  // The description names 120 s whatever the policy says.
  t.def = {"run",
           "Run a bash command in the workspace (120s timeout). Returns combined output + exit "
           "code; a non-zero exit is a normal result.",
           R"j({"type":"object","required":["command"],"additionalProperties":false,)j"
           R"j("properties":{"command":{"type":"string"}}})j"};
  t.run = [p = std::move(p)](std::stop_token stop, const std::string& work_dir,
                             std::string_view args) {
    return RunCommand(p, std::move(stop), work_dir, args);
  };
  return t;
}

Status CommandAllowed(std::string_view command, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return ok();
  for (std::string_view s : kSubstitutions) {
    if (command.find(s) != std::string_view::npos) {
      return fail(Error::forbidden("command not permitted: " + fmt::quote(s) +
                                   " substitution is not allowed"));
    }
  }
  for (std::string_view segment : Segments(command)) {
    std::string program = LeadingProgram(segment);
    if (program.empty()) continue;
    bool listed = false;
    for (const auto& name : allowed) listed = listed || name == program;
    if (!listed) {
      return fail(Error::forbidden("command not permitted: leading program " + fmt::quote(program) +
                                   " is not in the allowlist"));
    }
  }
  return ok();
}

std::vector<std::string> MinimalEnv() {
  static constexpr const char* kNames[] = {"PATH",   "HOME",    "USER",      "SHELL",
                                           "LANG",   "LC_ALL",  "TERM",      "GOPATH",
                                           "GOROOT", "GOCACHE", "GOMODCACHE"};
  std::vector<std::string> env;
  for (const char* name : kNames) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

}  // namespace ludra::executor
