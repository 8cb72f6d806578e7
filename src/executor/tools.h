// The agent's seven tools: read, write and edit files, list folders, search with a regular
// expression, run shell lines under an allow-list, and signal completion. A fresh set is built for
// every task from its run policy; the tools keep no state beyond that policy. Every path a file
// tool touches is confined to the work folder it is given on each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "executor/box.h"
#include "llm/llm.h"

namespace ludra::executor {

// A tool's operation: (cancellation, work folder, the arguments as raw JSON text) giving the
// result text the model reads, or an error the loop hands the model as "error: ...".
using ToolFn = std::function<Result<std::string>(std::stop_token stop, const std::string& work_dir,
                                                 std::string_view args)>;

struct Tool {
  llm::ToolDef def{};  // name, description and parameter schema shown to the model
  ToolFn run{};
};

// Tools by name. The order in which they are offered to the model carries no meaning.
using Registry = std::map<std::string, Tool, std::less<>>;

// The definitions of all tools of reg, in the registry's order.
std::vector<llm::ToolDef> ToolDefs(const Registry& reg);

// Limits of the "run" tool.
struct RunPolicy {
  std::vector<std::string> allowed{};    // leading programs a command may use; empty: any
  int64_t max_output_bytes = 0;          // captured output kept; 0 or less: 262144
  std::chrono::milliseconds timeout{0};  // one command's time limit; 0 or less: 120 s
  Box box{};  // where commands run and with which environment; no bwrap: unboxed
};

inline constexpr int64_t kDefaultMaxOutputBytes = 262144;
inline constexpr std::chrono::milliseconds kDefaultRunTimeout{120000};

// The policy runners use for every execute task: the 40 allowed programs (a fresh copy each time),
// 256 KiB of output and 120 s per command.
RunPolicy HardenedPolicy();

// A new registry holding "read_file", "write_file", "edit", "list", "grep", "run" (built by MakeRun
// from policy) and "done".
Registry ToolsWithPolicy(const RunPolicy& policy);

// The "run" tool for policy, with the policy's defaults applied.
Tool MakeRun(const RunPolicy& policy);

// Checks the leading program of every segment of a shell line against allowed; an empty list
// passes everything. Segments are split at "&&", "||", "|", ";", line breaks and a lone "&" (one
// that is not part of a redirection such as "2>&1" or "&>file"). Leading words count as variable
// assignments only as NAME=value with a shell name and a value without "$", "`" or "/"; the
// loader's variables (LD_*, DYLD_*, GCONV_PATH) may not be set. The program word must be listed
// (its part after the last "/") and written plainly: no "$", "`", quote or backslash. Ways a line
// could start programs the check never sees are refused outright: command and process substitution
// ("`", "$(", "<(", ">("), expansions bash evaluates again ("${...}" beyond a plain name, "$[",
// and, outside quotes, "$'" and '$"') and "test -v"/"test -R", which evaluate a subscript.
// This is an allow-list against mistakes, not a sandbox: an allowed interpreter runs anything, and
// the box (box.h) is what limits what it can reach.
// Errors: "command not permitted: leading program %q is not in the allowlist",
// "command not permitted: leading word %q is not a plain program name",
// "command not permitted: setting %q is not allowed", "command not permitted: %q is not allowed",
// "command not permitted: %q substitution is not allowed",
// "command not permitted: %q expansion is not allowed".
[[nodiscard]] Status CommandAllowed(std::string_view command,
                                    const std::vector<std::string>& allowed);

// NAME=value for each of PATH, HOME, USER, SHELL, LANG, LC_ALL, TERM, GOPATH, GOROOT, GOCACHE and
// GOMODCACHE that is set and not empty in our environment, in that order; nothing else.
std::vector<std::string> MinimalEnv();

// The absolute, lexically cleaned path that path names inside work_dir, after checking that
// neither the path nor any symbolic link along it (its last element included, dangling or not)
// leads outside the work folder, and that no element of it, as named or as its links lead, is
// ".git" in any spelling. Names of files and folders that do not exist yet resolve.
// Errors: "path cannot be empty", "path %q is absolute", "resolve root: ...",
// "path %q escapes the workspace", "path %q escapes the workspace via a symlink",
// "evaluate %q: ...", "path %q has a .git element".
[[nodiscard]] Result<std::string> ResolvePath(const std::string& work_dir, std::string_view path);

}  // namespace ludra::executor
