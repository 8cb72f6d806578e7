// The streamed task-list reader: on the coordinator's plain form it gives what the ordinary reader
// gives, however the text is cut into pieces; on anything else it refuses, so that the ordinary
// reader decides.
#include "cli/task_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace ludra::cli {
namespace {

// The result of feeding one text to the streamed reader: whether it accepted the text as complete,
// and the tasks it handed on, re-encoded so that they can be compared with the ordinary reader's
// tasks as plain strings.
struct Outcome {
  bool whole = false;
  std::string tasks;  // the tasks handed on, encoded
};

// Feeds the text in consecutive slices of `piece` bytes, the last one possibly shorter; piece must
// be at least 1 or the loop never advances. Tasks are collected through the callback as they are
// finished, and Whole is read only after the last slice.
Outcome Decode(std::string_view text, size_t piece) {
  std::vector<records::Task> got;
  TaskListDecoder d([&](records::Task&& t) { got.push_back(std::move(t)); });
  for (size_t at = 0; at < text.size(); at += piece) d.Feed(text.substr(at, piece));
  return {d.Whole(), json::encode(got)};
}

// Gives the ordinary reader's tasks, encoded the same way as Decode's; EXPECT_TRUE fails the test
// if a text listed as plain form is one the ordinary reader rejects.
std::string Reference(std::string_view text) {
  std::vector<records::Task> tasks;
  auto st = json::decode(text, tasks);
  EXPECT_TRUE(st) << text;
  return json::encode(tasks);
}

// Builds a task whose strings need escaping (angle brackets, ampersand, quote, backslash, control
// characters), with non-ASCII text up to a four-byte character, a priority that is negative for i
// below 2, and extreme integer values.
records::Task Sample(int i) {
  records::Task t;
  t.id = "id" + std::to_string(i);
  t.brief = "fix <it> & \"that\" \\ caf\u00e9 \U0001F600\n\t\x01";
  t.type = "execute";
  t.priority = i - 2;
  t.required_caps = records::StrList(std::vector<std::string>{"can-code", "a\"b"});
  t.deps = records::StrList::Empty();
  t.status = "queued";
  t.created = 1700000000 + i;
  // The smallest int64 is written as -max-1 because the literal 9223372036854775808 does not fit
  // in int64.
  t.updated = -9223372036854775807 - 1;
  t.project = "p";
  return t;
}

TEST(TaskListDecoderTest, ThePlainFormReadsAsTheOrdinaryReaderReadsIt) {
  json::List<records::Task> many;
  // Forty tasks make a long text in which slices of 1 and 7 bytes cut through every kind of token
  // and escape.
  for (int i = 0; i < 40; ++i) many.push_back(Sample(i));
  const std::vector<std::string> texts = {
      "null",
      "[]",
      " \n[ \t]\r\n",
      json::encode(json::List<records::Task>{Sample(1)}) + "\n",
      json::encode(many) + "\n",
      json::encode_indent(many),
      R"([{"id":"a","brief":"\ud83d\ude00 \u00e9 \/","priority":0,"deps":null,"requiredCaps":[]}])",
      R"([{},{"priority":-0,"created":9223372036854775807}])",
  };
  for (const std::string& text : texts) {
    // One-byte slices split every token and escape, 7 cuts at shifting places, and 4096 and the
    // full size feed the text in a few pieces or in one.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, text.size()}) {
      Outcome o = Decode(text, piece);
      EXPECT_TRUE(o.whole) << text << " in pieces of " << piece;
      EXPECT_EQ(o.tasks, Reference(text)) << text << " in pieces of " << piece;
    }
  }
}

TEST(TaskListDecoderTest, AnyOtherFormIsRefused) {
  const std::vector<std::string> texts = {
      "",
      "nul",
      "[",
      R"([{"id":"a"})",
      R"([{"id":"a"},])",
      R"([{"Brief":"other case"}])",
      R"([{"extra":1}])",
      R"([{"id":"a","id":"b"}])",
      R"([{"priority":1.0}])",
      R"([{"priority":1e2}])",
      R"([{"priority":01}])",
      R"([{"priority":9223372036854775808}])",
      R"([{"priority":"1"}])",
      R"([{"brief":null}])",
      R"([{"brief":"\ud800"}])",
      R"([{"brief":"\x"}])",
      "[{\"brief\":\"raw\ttab\"}]",
      "[{\"brief\":\"bad \xff byte\"}]",
      R"([{"deps":"x"}])",
      R"([{"deps":[1]}])",
      "[1]",
      "[null]",
      "{}",
      "[]x",
      "\xef\xbb\xbf[]",
  };
  for (const std::string& text : texts) {
    // Each refused text is tried byte by byte and in one piece; max keeps the step at 1 for the
    // empty text, for which Feed is never called at all.
    for (size_t piece : {size_t{1}, std::max<size_t>(text.size(), 1)}) {
      EXPECT_FALSE(Decode(text, piece).whole) << text << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace ludra::cli
