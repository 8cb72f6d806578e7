#include "executor/agent.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ludra::executor {

namespace {

// Token figures come from the model server: a sum of absurd ones stops at the limits.
int64_t AddTokens(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Keeps the tool results of a conversation within kMaxToolResultBytes by dropping the oldest.
// Messages are only ever appended, so the search for the oldest result left goes on from where
// it stopped: an answer of many thousand calls costs one pass, not one pass per call.
class ResultBudget {
 public:
  void Add(std::vector<llm::Message>& messages) {
    kept_ += messages.back().content.size();
    for (; kept_ > kMaxToolResultBytes && next_ + 1 < messages.size(); ++next_) {
      std::string& c = messages[next_].content;
      if (messages[next_].role != "tool" || c.size() <= kDroppedResult.size()) continue;
      kept_ -= c.size() - kDroppedResult.size();
      c = std::string(kDroppedResult);
    }
  }

 private:
  size_t kept_ = 0;
  size_t next_ = 0;  // messages before it hold no result worth dropping
};

}  // namespace

CallResult ExecToolCall(std::stop_token stop, const Registry& tools, const std::string& work_dir,
                        std::string_view /*call_id*/, std::string_view name,
                        std::string_view args) {
  auto it = tools.find(name);
  if (it == tools.end()) return {"error: unknown tool " + std::string(name), false};
  Result<std::string> res = it->second.run(stop, work_dir, args);
  if (!res) return {"error: " + res.error().message, false};
  return {std::move(*res), name == "done"};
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
  const int64_t max = max_turns < 1 ? kDefaultMaxTurns : max_turns;
  ResultBudget results;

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
      results.Add(r.messages);
      if (res.done) {
        r.summary = std::move(res.text);
        r.done = true;
        return out;
      }
    }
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
