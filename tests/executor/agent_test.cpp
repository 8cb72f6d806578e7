// The agent loop: its ways out (text, "done", the turn and token limits, a failed model call),
// tool failures reaching the model as results, and a whole session against a fake model server.
#include "executor/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "executor_fixture.h"
#include "fakes/fake_models.h"

namespace ludra::executor {
namespace {

using testing::TempTree;

llm::ToolTurn Calls(std::vector<llm::ToolCall> calls, int64_t in = 0, int64_t out = 0) {
  llm::ToolTurn t;
  t.message = {.role = "assistant", .tool_calls = std::move(calls)};
  t.usage = {in, out};
  t.stop_reason = "tool_calls";
  return t;
}

llm::ToolTurn Text(std::string text, int64_t in = 0, int64_t out = 0) {
  llm::ToolTurn t;
  t.message = {.role = "assistant", .content = std::move(text)};
  t.usage = {in, out};
  t.stop_reason = "stop";
  return t;
}

// Answers turns from a script and keeps what each turn was sent; past the script it repeats
// its last answer.
class ScriptedModel : public llm::ToolCaller {
 public:
  explicit ScriptedModel(std::vector<Result<llm::ToolTurn>> script) : script_(std::move(script)) {}

  Result<llm::ToolTurn> RunTools(std::stop_token, const std::vector<llm::Message>& messages,
                                 const std::vector<llm::ToolDef>& tools) const override {
    sent.push_back(messages);
    tool_count = tools.size();
    size_t i = std::min(sent.size() - 1, script_.size() - 1);
    return script_[i];
  }

  mutable std::vector<std::vector<llm::Message>> sent;
  mutable size_t tool_count = 0;

 private:
  std::vector<Result<llm::ToolTurn>> script_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Mkdir("ws");
    ws_ = tree_.Path("ws");
  }
  LoopOutcome Go(const ScriptedModel& model, int64_t max_turns = 0, int64_t budget = 0,
                 std::string system = "sys") {
    return executor::Run({}, model, tools_, ws_, system, "do the task", max_turns, budget);
  }

  TempTree tree_;
  std::string ws_;
  Registry tools_ = ToolsWithPolicy(HardenedPolicy());
};

TEST_F(AgentTest, TextOnlyAnswerEndsTheLoop) {
  ScriptedModel model({Text("nothing to do", 12, 3)});
  LoopOutcome out = Go(model);
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_EQ(out.result.summary, "nothing to do");
  EXPECT_FALSE(out.result.done);
  EXPECT_EQ(out.result.turns, 1);
  EXPECT_EQ(out.result.tokens_in, 12);
  EXPECT_EQ(out.result.tokens_out, 3);
  ASSERT_EQ(out.result.messages.size(), 3u);
  EXPECT_EQ(out.result.messages[0].role, "system");
  EXPECT_EQ(out.result.messages[0].content, "sys");
  EXPECT_EQ(out.result.messages[1].role, "user");
  EXPECT_EQ(out.result.messages[1].content, "do the task");
  EXPECT_EQ(out.result.messages[2].content, "nothing to do");
  EXPECT_EQ(model.tool_count, 7u);

  ScriptedModel again({Text("ok")});
  LoopOutcome no_system = Go(again, 0, 0, "");
  ASSERT_EQ(no_system.result.messages.size(), 2u);
  EXPECT_EQ(no_system.result.messages[0].role, "user");
}

TEST_F(AgentTest, DoneStopsBeforeTheRestOfItsTurn) {
  ScriptedModel model({Calls({{"c1", "write_file", R"({"path":"a.txt","content":"A"})"},
                              {"c2", "done", R"({"summary":"wrote a"})"},
                              {"c3", "run", R"({"command":"touch ran"})"}})});
  LoopOutcome out = Go(model);
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.done);
  EXPECT_EQ(out.result.summary, "wrote a");
  EXPECT_EQ(tree_.Read("ws/a.txt"), "A");
  EXPECT_FALSE(tree_.Exists("ws/ran"));
  const auto& msgs = out.result.messages;
  ASSERT_EQ(msgs.size(), 5u);  // system, user, assistant, two tool answers
  EXPECT_EQ(msgs[3].role, "tool");
  EXPECT_EQ(msgs[3].tool_call_id, "c1");
  EXPECT_EQ(msgs[3].name, "write_file");
  EXPECT_EQ(msgs[3].content, "wrote 1 bytes to a.txt");
  EXPECT_EQ(msgs[4].tool_call_id, "c2");
  EXPECT_EQ(msgs[4].content, "wrote a");
}

TEST_F(AgentTest, ToolFailuresReachTheModelAsResults) {
  ScriptedModel model({Calls({{"c1", "done", "not json"},
                              {"c2", "read_file", R"({"path":"missing.txt"})"},
                              {"c3", "nope", "{}"},
                              {"c4", "write_file", R"({"path":"../x","content":""})"}}),
                       Text("gave up")});
  LoopOutcome out = Go(model);
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_FALSE(out.result.done);
  EXPECT_EQ(out.result.turns, 2);
  ASSERT_EQ(model.sent.size(), 2u);
  const auto& second = model.sent[1];
  ASSERT_EQ(second.size(), 7u);
  EXPECT_TRUE(second[3].content.starts_with("error: invalid arguments: ")) << second[3].content;
  EXPECT_EQ(second[4].content,
            "error: read file: open " + ws_ + "/missing.txt: no such file or directory");
  EXPECT_EQ(second[5].content, "error: unknown tool nope");
  EXPECT_EQ(second[6].content, R"(error: path "../x" escapes the workspace)");
}

TEST_F(AgentTest, TokenBudget) {
  auto turn = Calls({{"c", "list", "{}"}}, 600, 400);
  ScriptedModel model({turn});
  LoopOutcome out = Go(model, 0, 1000);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "executor: token budget 1000 exceeded after 1 turns");
  EXPECT_EQ(out.result.turns, 1);
  EXPECT_EQ(out.result.tokens_in, 600);
  EXPECT_EQ(out.result.tokens_out, 400);
  EXPECT_EQ(out.result.messages.size(), 4u);  // the turn's tool answer is kept

  ScriptedModel unlimited({turn});
  LoopOutcome none = Go(unlimited, 5, 0);
  EXPECT_EQ(none.error->message, "executor: hit max iterations (5)");
  EXPECT_EQ(none.result.tokens_in, 3000);
}

// Token figures come from the model server; sums of huge ones stop at the largest count instead
// of wrapping around to small or negative totals that would slip under the budget.
TEST_F(AgentTest, HugeTokenCountsSaturate) {
  auto turn = Calls({{"c", "list", "{}"}}, INT64_MAX, INT64_MAX);
  ScriptedModel model({turn});
  LoopOutcome out = Go(model, 0, 1000);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "executor: token budget 1000 exceeded after 1 turns");

  ScriptedModel unlimited({turn});
  LoopOutcome none = Go(unlimited, 3, 0);
  EXPECT_EQ(none.result.tokens_in, INT64_MAX);
  EXPECT_EQ(none.result.tokens_out, INT64_MAX);
}

TEST_F(AgentTest, TurnLimit) {
  ScriptedModel model({Calls({{"c", "list", "{}"}})});
  LoopOutcome out = Go(model, 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "executor: hit max iterations (30)");
  EXPECT_EQ(out.result.turns, 30);
  EXPECT_EQ(model.sent.size(), 30u);

  ScriptedModel two({Calls({{"c", "list", "{}"}})});
  EXPECT_EQ(Go(two, 2).error->message, "executor: hit max iterations (2)");

  // A configured limit has a bound of its own.
  ScriptedModel many({Calls({{"c", "list", "{}"}})});
  EXPECT_EQ(Go(many, 1000000).error->message, "executor: hit max iterations (200)");
  EXPECT_EQ(many.sent.size(), 200u);
}

TEST_F(AgentTest, ModelFailureEndsTheLoopWithTheTokensSoFar) {
  ScriptedModel model(
      {Calls({{"c", "list", "{}"}}, 10, 5), fail(Error::upstream("openai: status 500: boom"))});
  LoopOutcome out = Go(model);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "executor turn 2: openai: status 500: boom");
  EXPECT_EQ(out.error->code, Errc::upstream);
  EXPECT_EQ(out.result.turns, 2);
  EXPECT_EQ(out.result.tokens_in, 10);
  EXPECT_EQ(out.result.tokens_out, 5);
}

// One answer asking for far more calls than any step needs: the first 32 are carried out, every
// later one is answered without running, so the answer still gets one result per call.
TEST_F(AgentTest, OneAnswerCarriesOutAtMostThirtyTwoCalls) {
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back({"c" + std::to_string(i), "write_file",
                     R"({"path":"f)" + std::to_string(i) + R"(.txt","content":"x"})"});
  }
  ScriptedModel model({Calls(calls), Text("finished")});
  LoopOutcome out = Go(model);
  ASSERT_TRUE(out.ok()) << *out.error;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(tree_.Exists("ws/f" + std::to_string(i) + ".txt"), i < 32) << i;
  }
  // system, user, the answer, its 40 results, the final text
  ASSERT_EQ(out.result.messages.size(), 44u);
  for (int i = 0; i < 40; ++i) {
    const llm::Message& m = out.result.messages[3 + i];
    EXPECT_EQ(m.tool_call_id, "c" + std::to_string(i));
    EXPECT_EQ(m.content, i < 32 ? "wrote 1 bytes to f" + std::to_string(i) + ".txt"
                                : "error: too many tool calls in one turn");
  }
}

// Calls past 128 are not kept at all: the conversation holds the answer's first 128 calls and one
// result for each, however many the answer asked for.
TEST_F(AgentTest, AnswerKeepsAtMostOneHundredTwentyEightCalls) {
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < 1000; ++i) {
    calls.push_back({"c" + std::to_string(i), "list", "{}"});
  }
  ScriptedModel model({Calls(calls), Text("finished")});
  LoopOutcome out = Go(model);
  ASSERT_TRUE(out.ok()) << *out.error;
  const auto& msgs = out.result.messages;
  ASSERT_EQ(msgs.size(), 3u + 128u + 1u);
  EXPECT_EQ(msgs[2].tool_calls.size(), 128u);
  EXPECT_EQ(msgs[2 + 128].tool_call_id, "c127");
  EXPECT_EQ(msgs[2 + 128].content, "error: too many tool calls in one turn");
  // The next turn was sent exactly that.
  ASSERT_EQ(model.sent.size(), 2u);
  EXPECT_EQ(model.sent[1].size(), 3u + 128u);
}

// Results of 64 KiB a call over several turns: the conversation keeps the newest ones and at most
// 4 MiB in all, the oldest giving way to a short note.
TEST_F(AgentTest, ToolResultsKeptInTheConversationAreBounded) {
  std::string big;
  for (int i = 0; i < 700; ++i) big += std::string(99, 'y') + "\n";
  tree_.Write("ws/big.txt", big);
  std::vector<llm::ToolCall> reads;
  for (int i = 0; i < 30; ++i)
    reads.push_back({"r" + std::to_string(i), "read_file", R"({"path":"big.txt"})"});
  ScriptedModel model({Calls(reads), Calls(reads), Calls(reads), Text("read it all")});
  LoopOutcome out = Go(model);
  ASSERT_TRUE(out.ok()) << *out.error;

  size_t kept = 0, dropped = 0;
  for (const llm::Message& m : out.result.messages) {
    if (m.role != "tool") continue;
    kept += m.content.size();
    dropped += m.content.starts_with("[older tool result dropped");
  }
  EXPECT_LE(kept, size_t{4} << 20);
  EXPECT_GT(dropped, 0u);
  // The newest result is whole and the oldest one gave way.
  const auto& msgs = out.result.messages;
  EXPECT_TRUE(msgs[msgs.size() - 2].content.starts_with("[big.txt lines 1-600 of 701]"));
  EXPECT_TRUE(msgs[3].content.starts_with("[older tool result dropped")) << msgs[3].content;
}

// Arguments count in the conversation's budget too: answers of 2 MiB of arguments each leave at
// most 4 MiB of arguments, results and texts behind, the oldest giving way, while each answer's
// own calls are carried out with their arguments whole.
TEST_F(AgentTest, ToolCallArgumentsCountInTheBudget) {
  const std::string content(2 << 20, 'a');
  std::vector<Result<llm::ToolTurn>> script;
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    script.push_back(Calls({{"w" + n, "write_file",
                             R"({"path":"f)" + n + R"(.txt","content":")" + content + R"("})"}}));
  }
  script.push_back(Text("wrote them"));
  ScriptedModel model(std::move(script));
  LoopOutcome out = Go(model);
  ASSERT_TRUE(out.ok()) << *out.error;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tree_.Read("ws/f" + std::to_string(i) + ".txt"), content);

  size_t kept = 0;
  for (const llm::Message& m : out.result.messages) {
    if (m.role == "system" || m.role == "user") continue;
    kept += m.content.size();
    for (const llm::ToolCall& c : m.tool_calls) kept += c.arguments.size();
  }
  EXPECT_LE(kept, size_t{4} << 20);
  EXPECT_EQ(out.result.messages[2].tool_calls[0].arguments, kDroppedArguments);
  // What the model was last sent held the newest answer's arguments whole.
  const std::string& last = model.sent.back()[model.sent.back().size() - 2].tool_calls[0].arguments;
  EXPECT_TRUE(last.starts_with(R"({"path":"f4.txt")")) << last.substr(0, 40);
  EXPECT_GT(last.size(), content.size());
}

// A tool answer beyond 512 KiB (here a command echoed with its output) is cut with a note.
TEST(ExecToolCallTest, AnswersAreBoundedInBytes) {
  Registry reg;
  reg["big"] = Tool{{"big", "", "{}"}, [](std::stop_token, const std::string&, std::string_view) {
                      return Result<std::string>(std::string(1 << 20, 'b'));
                    }};
  CallResult r = ExecToolCall({}, reg, "/", "c", "big", "{}");
  EXPECT_EQ(r.text.size(), kMaxCallResultBytes + kCutResult.size());
  EXPECT_TRUE(r.text.ends_with(kCutResult));
}

// A stop between two calls ends the loop before the next tool runs.
TEST_F(AgentTest, StopEndsTheLoopBeforeTheNextCall) {
  ScriptedModel model({Calls({{"c1", "write_file", R"({"path":"a.txt","content":"x"})"}})});
  std::stop_source stop;
  stop.request_stop();
  LoopOutcome out = executor::Run(stop.get_token(), model, tools_, ws_, "", "task", 0, 0);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message, "executor: stopped");
  EXPECT_FALSE(tree_.Exists("ws/a.txt"));
}

// A whole session against a fake OpenAI-style server: 29 turns of tool calls with real files and
// real bash, then "done" on the 30th.
TEST_F(AgentTest, ThirtyTurnSessionAgainstAFakeModel) {
  fakes::FakeModelServer server(fakes::ModelApi::openai);
  auto provider = llm::New("openai", server.base_url(), "test-model", "key", 0, 0);
  ASSERT_TRUE(provider.has_value()) << provider.error();
  const llm::ToolCaller* caller = llm::AsToolCaller(**provider);
  ASSERT_NE(caller, nullptr);

  auto call = [](int turn, std::string name, std::string args) {
    return fakes::ModelReply::Calls({{"call_" + std::to_string(turn), name, args}}, 100, 10);
  };
  for (int turn = 1; turn <= 29; ++turn) {
    std::string f = "pkg/f" + std::to_string(turn % 5) + ".txt";
    switch (turn % 6) {
      case 1:
        server.Reply(
            call(turn, "write_file",
                 R"({"path":")" + f + R"(","content":"value )" + std::to_string(turn) + R"(\n"})"));
        break;
      case 2:
        server.Reply(call(turn, "read_file", R"({"path":")" + f + R"("})"));
        break;
      case 3:
        server.Reply(call(turn, "grep", R"({"pattern":"value \\d+","path":"pkg"})"));
        break;
      case 4:
        server.Reply(call(turn, "list", R"({"path":"pkg"})"));
        break;
      case 5:
        server.Reply(call(turn, "run", R"({"command":"ls pkg | wc -l"})"));
        break;
      default:
        server.Reply(call(turn, "read_file", R"({"path":"pkg/missing.txt"})"));
    }
  }
  server.Reply(call(30, "done", R"({"summary":"session complete"})"));

  LoopOutcome out = executor::Run({}, *caller, tools_, ws_, "sys", "make files", 30, 0);
  ASSERT_TRUE(out.ok()) << *out.error;
  EXPECT_TRUE(out.result.done);
  EXPECT_EQ(out.result.summary, "session complete");
  EXPECT_EQ(out.result.turns, 30);
  EXPECT_EQ(out.result.tokens_in, 3000);
  EXPECT_EQ(out.result.tokens_out, 300);
  EXPECT_EQ(server.count(), 30u);
  EXPECT_EQ(tree_.Read("ws/pkg/f0.txt"), "value 25\n");
  EXPECT_EQ(tree_.Read("ws/pkg/f2.txt"), "value 7\n");

  // The last request carries every earlier answer, failures included, back to the model.
  std::string last = server.last().body;
  EXPECT_NE(last.find("$ ls pkg | wc -l\\n"), std::string::npos);
  EXPECT_NE(last.find("[exit 0]"), std::string::npos);
  EXPECT_NE(last.find("error: read file: open "), std::string::npos);
  EXPECT_NE(last.find("pkg/f1.txt:1: value 1"), std::string::npos);
  EXPECT_NE(last.find("call_29"), std::string::npos);
}

}  // namespace
}  // namespace ludra::executor
