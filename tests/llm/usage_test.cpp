// Token counts a model server wrote that are no counts: the answer is kept, its usage is unknown
// (0) and a log line says so.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_models.h"
#include "llm/llm.h"
#include "net/http_client.h"
#include "support/log_lines.h"

namespace ludra::llm {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::ModelReply;

// One provider word, the API its fake server speaks, and a builder of the raw answer body.
struct Family {
  std::string provider;
  ModelApi api;
  // The answer "hello" with count as its input count and 3 as its output count.
  std::string (*answer)(const std::string& count);
};

// Each format keeps the input count under its own key: input_tokens, prompt_tokens or
// prompt_eval_count.
const Family kFamilies[] = {
    {"claude", ModelApi::anthropic,
     [](const std::string& count) {
       return R"({"content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn",)"
              R"("usage":{"input_tokens":)" +
              count + R"(,"output_tokens":3}})";
     }},
    {"openai", ModelApi::openai,
     [](const std::string& count) {
       return R"({"choices":[{"message":{"role":"assistant","content":"hello"},)"
              R"("finish_reason":"stop"}],"usage":{"prompt_tokens":)" +
              count + R"(,"completion_tokens":3}})";
     }},
    {"ollama", ModelApi::ollama,
     [](const std::string& count) {
       return R"({"response":"hello","prompt_eval_count":)" + count + R"(,"eval_count":3})";
     }},
};

// True when any captured line contains part anywhere in it.
bool Logged(testing::LogLines& logs, std::string_view part) {
  for (const std::string& l : logs.lines()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(UsageTest, CountsThatDoNotDecodeAreUnknownAndTheAnswerIsKept) {
  net::global_init();
  // Values outside a whole 64-bit count: 9223372036854775808 is one past the largest int64, 1e300
  // is far larger, then fractions, a string, an object, an array and a boolean.
  const std::string counts[] = {
      "1e300", "9223372036854775808", "12.7", "1.5", R"("12")", "{}", "[1]", "true"};
  for (const Family& f : kFamilies) {
    for (const std::string& count : counts) {
      SCOPED_TRACE(f.provider + " " + count);
      FakeModelServer fake(f.api);
      fake.Reply(ModelReply::Raw(200, f.answer(count)));
      auto p = New(f.provider, fake.base_url(), "m", "", 0, 0);
      ASSERT_TRUE(p.has_value());
      // Created before Complete so it captures the lines logged during the call.
      testing::LogLines logs;
      auto done = (*p)->Complete({}, "hi");
      ASSERT_TRUE(done.has_value()) << done.error().message;
      EXPECT_EQ(done->text, "hello");
      EXPECT_EQ(done->tokens_in, 0);
      // The output count 3 decodes, yet it is also 0: one bad count makes the whole usage unknown.
      EXPECT_EQ(done->tokens_out, 0);
      EXPECT_TRUE(Logged(logs, "does not decode; recorded as unknown (0)"));
    }
  }
}

// Whole numbers stay counts, 12.0 included; an absent usage is none, without a log line.
TEST(UsageTest, WholeNumbersAreCounts) {
  net::global_init();
  struct Case {
    std::string count;
    int64_t want_in;
  };
  // 12.0 counts as 12, and null gives 0 without any log line.
  const Case cases[] = {{"12", 12}, {"12.0", 12}, {"0", 0}, {"null", 0}};
  for (const Family& f : kFamilies) {
    for (const Case& c : cases) {
      SCOPED_TRACE(f.provider + " " + c.count);
      FakeModelServer fake(f.api);
      fake.Reply(ModelReply::Raw(200, f.answer(c.count)));
      auto p = New(f.provider, fake.base_url(), "m", "", 0, 0);
      ASSERT_TRUE(p.has_value());
      testing::LogLines logs;
      auto done = (*p)->Complete({}, "hi");
      ASSERT_TRUE(done.has_value()) << done.error().message;
      EXPECT_EQ(done->tokens_in, c.want_in);
      EXPECT_EQ(done->tokens_out, 3);
      EXPECT_FALSE(Logged(logs, "does not decode"));
    }
  }
}

// The usage of a tool-calling turn, and a usage that is no object at all.
TEST(UsageTest, AToolTurnKeepsItsAnswerToo) {
  net::global_init();
  FakeModelServer fake(ModelApi::openai);
  // The usage is a string instead of an object; the tool turn still succeeds and keeps its
  // content.
  fake.Reply(ModelReply::Raw(200,
                             R"({"choices":[{"message":{"role":"assistant","content":"hello"},)"
                             R"("finish_reason":"stop"}],"usage":"lots"})"));
  auto p = New("openai", fake.base_url(), "m", "", 0, 0);
  ASSERT_TRUE(p.has_value());
  testing::LogLines logs;
  auto turn = AsToolCaller(**p)->RunTools({}, {{.role = "user", .content = "hi"}}, {});
  ASSERT_TRUE(turn.has_value()) << turn.error().message;
  EXPECT_EQ(turn->message.content, "hello");
  EXPECT_EQ(turn->usage.tokens_in, 0);
  // The log line quotes the raw usage value as the server wrote it.
  EXPECT_TRUE(Logged(logs, R"(usage "lots" does not decode)"));
}

}  // namespace
}  // namespace ludra::llm
