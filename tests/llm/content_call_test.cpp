#include <gtest/gtest.h>

#include "llm/llm.h"
#include "llm_test_util.h"

namespace ludra::llm {
namespace {

using testing::Tree;

struct ContentCase {
  std::string content;
  bool found;
  std::string name;
  std::string arguments;  // compared as JSON
};

TEST(ParseContentToolCallTest, FindsCallsModelsWriteAsText) {
  const ContentCase cases[] = {
      {"```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"main.go\"}}\n```", true,
       "read_file", R"({"path":"main.go"})"},
      {"```\n{\"name\":\"list\",\"arguments\":{}}\n```", true, "list", "{}"},
      {"  {\"name\":\"run\",\"arguments\":{\"cmd\":\"make\"}} trailing words", true, "run",
       R"({"cmd":"make"})"},
      // Arguments written as a JSON string holding the object.
      {R"({"name":"read_file","arguments":"{\"path\":\"a<b.go\"}"})", true, "read_file",
       R"({"path":"a<b.go"})"},
      {R"({"name":"list"})", true, "list", "{}"},
      {R"({"name":"list","arguments":""})", true, "list", "{}"},
      {R"({"Name":"list","Arguments":{"n":1}})", true, "list", R"({"n":1})"},
      {R"({"name":"","arguments":{}})", false, "", ""},
      {R"({"name":7})", false, "", ""},
      {"I will read the file now.", false, "", ""},
      {"```JSON\n{\"name\":\"list\"}\n```", false, "", ""},
      {R"([{"name":"list"}])", false, "", ""},
      {R"({"name":"list","arguments":{)", false, "", ""},
      {"", false, "", ""},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.content);
    auto call = ParseContentToolCall(c.content);
    ASSERT_EQ(call.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(Tree(call->arguments), Tree(c.arguments)) << call->arguments;
  }
}

}  // namespace
}  // namespace ludra::llm
