#include <gtest/gtest.h>

#include "llm/llm.h"

namespace ludra::llm {
namespace {

struct NewCase {
  std::string name;
  std::string base_url;
  std::string model;
  std::string api_key;
  int max_tokens;
  int num_ctx;
  // Expected on success:
  Family family;
  std::string want_base;
  int want_max_tokens;
  int want_num_ctx;
  bool want_key;
  int want_timeout;
  // Expected on failure (success when empty):
  std::string want_error;
};

TEST(NewTest, ChoosesTheProviderByWord) {
  const NewCase cases[] = {
      {"Claude", "", "claude-x", "", 0, 0, Family::anthropic, "https://api.anthropic.com/v1", 8192,
       0, false, 300, ""},
      {"ANTHROPIC", "http://h/v1/", "m", "k", 100, 4096, Family::anthropic, "http://h/v1/", 100, 0,
       true, 300, ""},
      {"anthropic",
       "http://h/v1",
       "",
       "k",
       0,
       0,
       {},
       "",
       0,
       0,
       false,
       0,
       "anthropic: model is required"},
      {"OpenAI", "", "gpt-x", "k", 500, 4096, Family::openai, "https://api.openai.com/v1", 0, 0,
       true, 300, ""},
      {"grok", "", "grok-x", "", 0, 0, Family::openai, "https://api.x.ai/v1", 0, 0, false, 300, ""},
      {"Openai-Compatible", "http://h:8000/v1", "m", "", 0, 0, Family::openai, "http://h:8000/v1",
       0, 0, false, 300, ""},
      {"openai-compatible",
       "",
       "m",
       "",
       0,
       0,
       {},
       "",
       0,
       0,
       false,
       0,
       "openai-compatible: baseURL and model are required"},
      {"openai",
       "",
       "",
       "k",
       0,
       0,
       {},
       "",
       0,
       0,
       false,
       0,
       "openai-compatible: baseURL and model are required"},
      {"OLLAMA",
       "http://localhost:11434",
       "",
       "",
       0,
       0,
       {},
       "",
       0,
       0,
       false,
       0,
       "ollama: baseURL and model are required"},
      {"ollama",
       "",
       "llama",
       "",
       0,
       0,
       {},
       "",
       0,
       0,
       false,
       0,
       "ollama: baseURL and model are required"},
      {"ollama", "http://h:11434", "llama", "ignored", -1, 8192, Family::ollama, "http://h:11434",
       -1, 8192, false, 900, ""},
      {"Gemini", "http://h", "m", "", 0, 0, {}, "", 0, 0, false, 0, R"(unknown provider "Gemini")"},
      {"", "http://h", "m", "", 0, 0, {}, "", 0, 0, false, 0, R"(unknown provider "")"},
  };
  for (const NewCase& c : cases) {
    SCOPED_TRACE(c.name + " " + c.base_url + " " + c.model);
    auto p = New(c.name, c.base_url, c.model, c.api_key, c.max_tokens, c.num_ctx);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message, c.want_error);
      EXPECT_EQ(p.error().code, Errc::bad_input);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error();
    const Settings& s = (*p)->settings();
    EXPECT_EQ(s.family, c.family);
    EXPECT_EQ(s.base_url, c.want_base);
    EXPECT_EQ(s.model, c.model);
    EXPECT_EQ(s.max_tokens, c.want_max_tokens);
    EXPECT_EQ(s.num_ctx, c.want_num_ctx);
    EXPECT_EQ(s.has_api_key, c.want_key);
    EXPECT_EQ(s.timeout_sec, c.want_timeout);
    EXPECT_NE(AsToolCaller(**p), nullptr);
    EXPECT_EQ(FamilyOf(c.name), c.family);
  }
  EXPECT_EQ(FamilyOf("gpt"), std::nullopt);
}

TEST(SnippetTest, KeepsTheFirst512BytesTrimmed) {
  EXPECT_EQ(Snippet(""), "");
  EXPECT_EQ(Snippet("  bad gateway\n"), "bad gateway");
  const std::string page = "\n  <html>" + std::string(1000, 'x');
  EXPECT_EQ(Snippet(page), "<html>" + std::string(512 - 9, 'x'));
  EXPECT_EQ(Snippet(std::string(511, ' ') + "ab"), "a");
}

}  // namespace
}  // namespace ludra::llm
