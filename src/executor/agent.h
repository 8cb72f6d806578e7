// The agent loop: sends the conversation to a tool-calling model, carries out the tools it asks
// for one after another, appends each result and repeats until the model stops calling tools,
// calls "done", or a turn or token limit is reached. A tool's failure never ends the loop: the
// model reads it as a result beginning "error: ".
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "executor/tools.h"
#include "llm/llm.h"

namespace ludra::executor {

inline constexpr int64_t kDefaultMaxTurns = 30;
// The most turns a configured limit may allow: every turn sends the whole conversation again.
inline constexpr int64_t kMaxTurns = 200;

// The most one tool call's answer may hold: beyond it the answer is cut with kCutResult. The file
// tools and the run tool keep within their own smaller limits; this bounds what any tool returns,
// a command echoed whole with the run tool's output among them.
inline constexpr size_t kMaxCallResultBytes = size_t{512} << 10;
inline constexpr std::string_view kCutResult = "\n… [tool result cut at 512 KiB]";

// One answer may ask for many calls; only this many are carried out, each one after is answered
// kTooManyCalls. A model is asked for one tool per step, so the cap only stops a runaway answer.
inline constexpr size_t kMaxCallsPerTurn = 32;
inline constexpr std::string_view kTooManyCalls = "error: too many tool calls in one turn";
// Calls past this many are dropped from the answer as the conversation keeps it (and so need no
// answer): an answer of a hundred thousand calls would otherwise be sent back whole every turn.
inline constexpr size_t kMaxCallsKept = 4 * kMaxCallsPerTurn;

// The most bytes of tool results, tool-call arguments and the model's own texts between them the
// conversation keeps: beyond it the oldest give way to kDroppedResult, kDroppedArguments and
// kDroppedText, so a long run, or a model answering with huge arguments, cannot grow the
// conversation (sent whole every turn) without bound.
inline constexpr size_t kMaxToolResultBytes = size_t{4} << 20;
inline constexpr std::string_view kDroppedResult =
    "[older tool result dropped: the conversation keeps at most 4 MiB of tool results]";
inline constexpr std::string_view kDroppedArguments =
    R"({"dropped":"older arguments dropped: the conversation keeps at most 4 MiB of tool calls"})";
inline constexpr std::string_view kDroppedText =
    "[older text dropped: the conversation keeps at most 4 MiB of tool calls and results]";

struct LoopResult {
  std::string summary{};  // the final text, or the "done" summary
  bool done = false;      // the model called "done"
  int64_t turns = 0;      // the number of the last turn started
  int64_t tokens_in = 0;  // sums over the completed turns
  int64_t tokens_out = 0;
  std::vector<llm::Message> messages{};  // the whole conversation
};

// The result travels with the error, so callers can account for tokens spent on a failed loop.
struct LoopOutcome {
  LoopResult result;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Runs the loop in work_dir. An empty system prompt is left out; max_turns below 1 means 30, above
// kMaxTurns kMaxTurns; a token budget of 0 or less means none. Errors: "executor turn %d: ..." (the
// model call failed), "executor: token budget %d exceeded after %d turns", "executor: hit max
// iterations (%d)", "executor: stopped" (stop was requested between two tool calls).
[[nodiscard]] LoopOutcome Run(std::stop_token stop, const llm::ToolCaller& model,
                              const Registry& tools, const std::string& work_dir,
                              std::string_view system_prompt, std::string_view task,
                              int64_t max_turns, int64_t token_budget);

// One tool call's answer to the model, and whether it completed the task (a successful "done").
struct CallResult {
  std::string text;
  bool done = false;
};

// Carries out one call: an unknown name gives "error: unknown tool NAME", a failing tool
// "error: " and its error's text; an answer over kMaxCallResultBytes is cut.
CallResult ExecToolCall(std::stop_token stop, const Registry& tools, const std::string& work_dir,
                        std::string_view call_id, std::string_view name, std::string_view args);

}  // namespace ludra::executor
