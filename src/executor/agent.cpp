#include "executor/agent.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"

namespace ludra::executor {

namespace {

// Token figures come from the model server: a sum of absurd ones stops at the limits.
int64_t AddTokens(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Keeps the tool results, tool-call arguments and the model's texts of a conversation within
// kMaxToolResultBytes by dropping the oldest. Messages are only ever appended, so the search for
// the oldest left goes on from where it stopped: an answer of many thousand calls costs one pass,
// not one pass per call.
class HistoryBudget {
 public:
  void Count(const llm::Message& m) { kept_ += Weight(m); }

  // Drops the oldest before messages[end] until the rest fits.
  void Trim(std::vector<llm::Message>& messages, size_t end) {
    for (; kept_ > kMaxToolResultBytes && next_ < end; ++next_) {
      llm::Message& m = messages[next_];
      if (m.role == "tool") {
        Drop(m.content, kDroppedResult);
      } else if (m.role == "assistant") {
        Drop(m.content, kDroppedText);
        for (llm::ToolCall& call : m.tool_calls) Drop(call.arguments, kDroppedArguments);
      }
    }
  }

 private:
  static size_t Weight(const llm::Message& m) {
    size_t n = m.content.size();
    for (const llm::ToolCall& call : m.tool_calls) n += call.arguments.size();
    return n;
  }
  void Drop(std::string& s, std::string_view note) {
    if (s.size() <= note.size()) return;
    kept_ -= s.size() - note.size();
    s = std::string(note);
  }

  size_t kept_ = 0;
  size_t next_ = 0;  // messages before it hold nothing worth dropping
};

}  // namespace

CallResult ExecToolCall(std::stop_token stop, const Registry& tools, const std::string& work_dir,
                        std::string_view /*call_id*/, std::string_view name,
                        std::string_view args) {
  auto it = tools.find(name);
  if (it == tools.end()) return {"error: unknown tool " + std::string(name), false};
  Result<std::string> res = it->second.run(stop, work_dir, args);
  std::string text = res ? std::move(*res) : "error: " + res.error().message;
  if (text.size() > kMaxCallResultBytes) {
    text = fmt::cut_bytes_raw(text, kMaxCallResultBytes, kCutResult);
    text.shrink_to_fit();
  }
  return {std::move(text), res.has_value() && name == "done"};
}

LoopOutcome Run(std::stop_token stop, const llm::ToolCaller& model, const Registry& tools,
                const std::string& work_dir, std::string_view system_prompt, std::string_view task,
                int64_t max_turns, int64_t token_budget) {
  LoopOutcome out;
  LoopResult& r = out.result;
  if (!system_prompt.empty()) {
    r.messages.push_back({.role = "system", .content = std::string(system_prompt)});
  }
  r.messages.push_back({.role = "user", .content = std::string(task)});
  const std::vector<llm::ToolDef> defs = ToolDefs(tools);
  const int64_t max = max_turns < 1 ? kDefaultMaxTurns : std::min(max_turns, kMaxTurns);
  HistoryBudget budget;

  for (int64_t turn = 1; turn <= max; ++turn) {
    r.turns = turn;
    Result<llm::ToolTurn> reply = model.RunTools(stop, r.messages, defs);
    if (!reply) {
      out.error = wrap("executor turn " + std::to_string(turn), std::move(reply.error()));
      return out;
    }
    r.tokens_in = AddTokens(r.tokens_in, reply->usage.tokens_in);
    r.tokens_out = AddTokens(r.tokens_out, reply->usage.tokens_out);
    r.messages.push_back(std::move(reply->message));
    // Appending tool messages may move the assistant message, so its calls are found by index.
    const size_t asked = r.messages.size() - 1;
    auto& asked_calls = r.messages[asked].tool_calls;
    if (asked_calls.size() > kMaxCallsKept) {
      asked_calls.resize(kMaxCallsKept);
      asked_calls.shrink_to_fit();
    }
    const size_t count = r.messages[asked].tool_calls.size();
    // This answer's own calls are carried out with their arguments whole; they may give way only
    // once the turn is over.
    budget.Count(r.messages[asked]);
    budget.Trim(r.messages, asked);
    if (count == 0) {
      r.summary = r.messages.back().content;
      return out;
    }
    for (size_t i = 0; i < count; ++i) {
      if (stop.stop_requested()) {
        out.error = Error::other("executor: stopped");
        return out;
      }
      const llm::ToolCall& call = r.messages[asked].tool_calls[i];
      CallResult res{std::string(kTooManyCalls), false};
      if (i < kMaxCallsPerTurn) {
        res = ExecToolCall(stop, tools, work_dir, call.id, call.name, call.arguments);
      }
      llm::Message answer{
          .role = "tool", .content = res.text, .tool_call_id = call.id, .name = call.name};
      r.messages.push_back(std::move(answer));
      budget.Count(r.messages.back());
      budget.Trim(r.messages, asked);
      if (res.done) {
        r.summary = std::move(res.text);
        r.done = true;
        return out;
      }
    }
    budget.Trim(r.messages, r.messages.size() - 1);
    if (token_budget > 0 && AddTokens(r.tokens_in, r.tokens_out) >= token_budget) {
      out.error = Error::other("executor: token budget " + std::to_string(token_budget) +
                               " exceeded after " + std::to_string(turn) + " turns");
      return out;
    }
  }
  out.error = Error::other("executor: hit max iterations (" + std::to_string(max) + ")");
  return out;
}

}  // namespace ludra::executor
