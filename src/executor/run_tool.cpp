// "run": one shell line in the work folder under the allow-list, a time limit and an output cap.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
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

bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool NameChar(char c) { return NameStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "NAME=value" that bash takes as an assignment and nothing else: a shell name before the "=" and
// a value that expands nothing. A value with "/" does not count either, so "PATH=/x make" is
// judged by its first word.
std::optional<std::string_view> AssignedName(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0 || !NameStart(word.front())) return std::nullopt;
  std::string_view name = word.substr(0, eq);
  for (char c : name) {
    if (!NameChar(c)) return std::nullopt;
  }
  if (word.find_first_of("$`/", eq + 1) != std::string_view::npos) return std::nullopt;
  return name;
}

// Variables that make the dynamic loader bring code of their choosing into any program.
bool LoaderVariable(std::string_view name) {
  return name.starts_with("LD_") || name.starts_with("DYLD_") || name == "GCONV_PATH";
}

// "${NAME}", "${7}" or "${?}": braces that only delimit a name.
bool PlainBraces(std::string_view s) {
  size_t close = s.find('}', 2);
  if (close == std::string_view::npos || close == 2) return false;
  std::string_view inner = s.substr(2, close - 2);
  if (inner.size() == 1 && std::string_view("@*#?$!-").find(inner[0]) != std::string_view::npos) {
    return true;
  }
  bool digits = true;
  bool name = NameStart(inner[0]);
  for (char c : inner) {
    digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    name = name && NameChar(c);
  }
  return digits || name;
}

// The first expansion outside single quotes that bash can turn into a command of its own choosing:
// "${...}" beyond a plain name (substring offsets and subscripts are evaluated as arithmetic,
// which expands "$(...)" held in a value; "@P" decodes escapes and expands the result), "$[...]"
// arithmetic, "$'...'" escapes and "$"..."" translations. Empty when there is none.
std::string_view ExpandingForm(std::string_view line) {
  enum class Quote { none, single, dbl } q = Quote::none;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (q == Quote::single) {
      if (c == '\'') q = Quote::none;
      continue;
    }
    if (c == '\\') {
      ++i;  // the next character is taken literally (inside double quotes too when it matters)
      continue;
    }
    if (c == '\'' && q == Quote::none) {
      q = Quote::single;
      continue;
    }
    if (c == '"') {
      q = q == Quote::dbl ? Quote::none : Quote::dbl;
      continue;
    }
    if (c != '$' || i + 1 == line.size()) continue;
    char next = line[i + 1];
    if (q == Quote::none && (next == '\'' || next == '"')) return line.substr(i, 2);
    if (next == '[') return line.substr(i, 2);
    if (next == '{' && !PlainBraces(line.substr(i))) return line.substr(i, 2);
  }
  return {};
}

// A word with its quotes and backslashes dropped.
std::string Unquoted(std::string_view word) {
  std::string out;
  for (char c : word) {
    if (c != '\'' && c != '"' && c != '\\') out += c;
  }
  return out;
}

// One word of a simple command as written, quotes kept; a redirection's target is no word of
// the command bash runs.
struct ShellWord {
  std::string text;
  bool redirection = false;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// "{name}" before a redirection operator: bash puts the descriptor it opens in that variable.
bool BracedName(std::string_view s) {
  if (s.size() < 3 || s.front() != '{' || s.back() != '}' || !NameStart(s[1])) return false;
  return std::all_of(s.begin() + 1, s.end() - 1, NameChar);
}

Error NotOneSimpleCommand(std::string_view what) {
  return Error::forbidden("command not permitted: " + fmt::quote(what) +
                          " does not read as one simple command");
}

// The words of one segment as bash's grammar splits them: unquoted blanks end a word, and an
// unquoted "<", ">" or "&>" is a redirection operator (with the descriptor number or "{name}"
// written just before it) whose target, attached or the next word, is marked as a redirection.
// A subshell, a group in parentheses or an operator without its target is refused: the check
// reads simple commands only.
Result<std::vector<ShellWord>> SimpleCommandWords(std::string_view segment) {
  std::vector<ShellWord> out;
  std::string cur;
  bool target = false;  // the next word is a redirection's target
  enum class Quote { none, single, dbl } q = Quote::none;
  auto flush = [&] {
    if (cur.empty()) return;
    out.push_back({std::move(cur), target});
    cur.clear();
    target = false;
  };
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (q != Quote::none) {
      cur += c;
      if (q == Quote::dbl && c == '\\' && i + 1 < segment.size()) {
        cur += segment[++i];
      } else if ((q == Quote::single && c == '\'') || (q == Quote::dbl && c == '"')) {
        q = Quote::none;
      }
      continue;
    }
    if (c == '\\') {
      cur += c;
      if (i + 1 < segment.size()) cur += segment[++i];
      continue;
    }
    if (c == '\'' || c == '"') {
      q = c == '\'' ? Quote::single : Quote::dbl;
      cur += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      flush();
      continue;
    }
    if (c == '(' || c == ')') return fail(NotOneSimpleCommand(std::string(1, c)));
    const bool redirect =
        c == '<' || c == '>' || (c == '&' && i + 1 < segment.size() && segment[i + 1] == '>');
    if (!redirect) {
      cur += c;
      continue;
    }
    if (!target && (AllDigits(cur) || BracedName(cur))) {
      cur.clear();  // the descriptor belongs to the operator
    } else {
      flush();
    }
    if (target) return fail(NotOneSimpleCommand(segment.substr(i, 1)));
    size_t start = i;
    while (i + 1 < segment.size() &&
           std::string_view("<>&|").find(segment[i + 1]) != std::string_view::npos) {
      ++i;
    }
    if (segment.substr(start, i + 1 - start) == "<<" && i + 1 < segment.size() &&
        segment[i + 1] == '-') {
      ++i;
    }
    target = true;
  }
  if (q != Quote::none) return fail(NotOneSimpleCommand(q == Quote::single ? "'" : "\""));
  flush();
  if (target) return fail(NotOneSimpleCommand("a redirection without its target"));
  return out;
}

// Checks one segment: leading assignments and redirections, then the program, which must be
// listed and written as a plain word (bash would expand or unquote anything else into another
// name).
Status SegmentAllowed(std::string_view segment, const std::vector<std::string>& allowed) {
  auto parsed = SimpleCommandWords(segment);
  if (!parsed) return fail(parsed.error());
  std::vector<std::string> words;
  for (ShellWord& w : *parsed) {
    if (!w.redirection) words.push_back(std::move(w.text));
  }
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (auto name = AssignedName(word)) {
      if (LoaderVariable(*name)) {
        return fail(Error::forbidden("command not permitted: setting " + fmt::quote(*name) +
                                     " is not allowed"));
      }
      continue;
    }
    size_t slash = word.rfind('/');
    std::string program = slash == std::string::npos ? word : word.substr(slash + 1);
    bool listed = false;
    for (const auto& name : allowed) listed = listed || name == program;
    if (!listed) {
      return fail(Error::forbidden("command not permitted: leading program " + fmt::quote(program) +
                                   " is not in the allowlist"));
    }
    if (word.find_first_of("$`'\"\\") != std::string::npos) {
      return fail(Error::forbidden("command not permitted: leading word " + fmt::quote(word) +
                                   " is not a plain program name"));
    }
    // bash's own test evaluates the subscript of a variable name it is asked about, "$(...)"
    // included.
    if (program == "test" || program == "[") {
      for (size_t j = i + 1; j < words.size(); ++j) {
        std::string arg = Unquoted(words[j]);
        if (arg == "-v" || arg == "-R") {
          return fail(Error::forbidden("command not permitted: " + fmt::quote(program + " " + arg) +
                                       " is not allowed"));
        }
      }
    }
    return ok();
  }
  return ok();
}

Result<std::string> RunCommand(const RunPolicy& policy, std::stop_token stop,
                               const std::string& work_dir, std::string_view args) {
  auto a = detail::DecodeArgs<RunArgs>(args);
  if (!a) return fail(a.error());
  if (auto st = CommandAllowed(a->command, policy.allowed); !st) return fail(st.error());

  proc::Options opts;
  opts.dir = work_dir;
  opts.env = CommandEnv(policy.box);
  opts.timeout = policy.timeout;
  opts.stop = stop;
  opts.output_cap = static_cast<size_t>(policy.max_output_bytes);
  auto res = RunInBox(policy.box, work_dir, {"bash", "-lc", a->command}, opts);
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
  if (std::string_view form = ExpandingForm(command); !form.empty()) {
    return fail(Error::forbidden("command not permitted: " + fmt::quote(form) +
                                 " expansion is not allowed"));
  }
  for (std::string_view segment : Segments(command)) {
    if (auto st = SegmentAllowed(segment, allowed); !st) return st;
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
