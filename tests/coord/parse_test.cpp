// The stage texts from case tables: the execute result line, verdicts, the planner's answer, the
// continuation references and the planner prompt.
#include "coord/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"

namespace ludra::coord {
namespace {

records::StrList L(std::vector<std::string> items) { return records::StrList(std::move(items)); }

// Each case names an input text and the four fields the parser should produce from it; ok means
// the text held an outcome at all, apart from any branch.
TEST(ParseExecOutcome, Cases) {
  struct Case {
    std::string text;
    std::string branch;
    bool committed, passed, ok;
  };
  // Per this table, only the first line is read and tokens split on spaces and tabs. A later key
  // overrides an earlier one, so "committed=true committed=false branch=a branch=b" gives
  // committed false and branch "b". A committed or passed key makes ok true even when its value is
  // empty or not "true". Unknown keys and bare words are ignored.
  const std::vector<Case> cases = {
      {"branch=b1 committed=true passed=false", "b1", true, false, true},
      {"branch=b1 committed=true passed=true\nbranch=b2 committed=false", "b1", true, true, true},
      {"  branch=feat/x\tcommitted=true   passed=true  ", "feat/x", true, true, true},
      {"passed=true committed=TRUE", "", false, true, true},  // only the exact "true"
      {"committed=1 passed=yes", "", false, false, true},
      {"branch=b1", "b1", false, false, false},  // a branch alone is no outcome
      {"branch=b1 merged=true done", "b1", false, false, false},
      {"committed=true committed=false branch=a branch=b", "b", false, false, true},
      {"branch=a=b committed=true", "a=b", true, false, true},  // split at the first "="
      {"all good\ncommitted=true passed=true", "", false, false, false},
      {"", "", false, false, false},
      {"committed=", "", false, false, true},
  };
  // Each field is checked separately, so a failure names the field that differs, and the quoted
  // input identifies the case.
  for (const auto& c : cases) {
    ExecOutcome o = parseExecOutcome(c.text);
    EXPECT_EQ(o.branch, c.branch) << fmt::quote(c.text);
    EXPECT_EQ(o.committed, c.committed) << fmt::quote(c.text);
    EXPECT_EQ(o.passed, c.passed) << fmt::quote(c.text);
    EXPECT_EQ(o.ok, c.ok) << fmt::quote(c.text);
  }
}

TEST(DraftNeedsContinuation, OnlyCommittedWithoutPassingOnANamedBranch) {
  struct Case {
    std::string result;
    std::optional<std::string> branch;
  };
  // A branch comes back only when committed is true, passed is false and the branch is non-empty.
  // For example, "branch= committed=true passed=false" yields nullopt because the branch text is
  // empty.
  const std::vector<Case> cases = {
      {"branch=b1 committed=true passed=false", "b1"},
      {"branch=b1 committed=true", "b1"},  // an unseen flag is false
      {"branch=b1 committed=true passed=true", std::nullopt},
      {"branch=b1 committed=false passed=false", std::nullopt},
      {"committed=true passed=false", std::nullopt},  // no branch to continue on
      {"branch= committed=true passed=false", std::nullopt},
      {"finished the draft", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only result_ref is filled, so these cases test the decision on the result text alone.
    records::Task t;
    t.result_ref = c.result;
    EXPECT_EQ(draftNeedsContinuation(t), c.branch) << fmt::quote(c.result);
  }
}

TEST(IsApproval, OnlyTheExactWord) {
  EXPECT_TRUE(isApproval("approve"));
  // There is no trimming and no case folding: any surrounding blank, capital letter or longer word
  // counts as a refusal.
  for (std::string v :
       {"Approve", "approve ", " approve", "approve\n", "APPROVE", "approved", "lgtm", ""}) {
    EXPECT_FALSE(isApproval(v)) << fmt::quote(v);
  }
}

TEST(ParseSubtasks, Cases) {
  // This builds the JSON array "s0" through "s24" and, in first_twenty, the expected result, which
  // is the first 20 items only: a longer plan is cut at 20, not rejected.
  std::vector<std::string> twenty_five;
  std::string array = "[";
  for (int i = 0; i < 25; ++i) {
    twenty_five.push_back("s" + std::to_string(i));
    array += (i ? "," : "") + std::string("\"s") + std::to_string(i) + "\"";
  }
  array += "]";
  const std::vector<std::string> first_twenty(twenty_five.begin(), twenty_five.begin() + 20);

  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"(["a", "b"])", {"a", "b"}},
      {"Sure! Here it is:\n[\"a\", \" \", \"b\"]\nHope that helps.", {"a", "b"}},
      {"```json\n[\"  one  \", \"\\ttwo\\n\"]\n```", {"one", "two"}},
      {R"(["fix [the] parser", "add [x]"])", {"fix [the] parser", "add [x]"}},
      {R"(["a", null, "b"])", {"a", "b"}},  // null reads as an empty text
      {R"(["a\"]", "b"])", {"a\"]", "b"}},
      {array, first_twenty},
      {"[]", {}},
      {"[1, 2]", {}},
      {R"(["a", 2])", {}},
      {R"([["a"]])", {}},
      {R"([{"task": "a"}])", {}},
      {"no list here", {}},
      {"] backwards [", {}},
      {R"(["a", "b")", {}},             // no closing bracket
      {R"(["a"] and also ["b"])", {}},  // two arrays are not one plan
      {R"(see [1] then ["a"])", {}},
      {R"(["a",])", {}},
      {R"(["\u00e9t\u00e9"])", {"\xc3\xa9t\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseSubtasks(c.text), c.want) << fmt::quote(c.text);
  }
}

TEST(ContinuationRefs, BranchFirstThenOtherReferences) {
  struct Case {
    std::string branch;
    records::StrList refs;
    records::StrList want;
  };
  // "continue=<branch>" always comes first. Every earlier reference that starts with the exact
  // lowercase "continue=" is dropped, and the others keep their order, so "Continue=b0" survives.
  // An empty branch still yields "continue=".
  const std::vector<Case> cases = {
      {"b1", L({"r1", "r2"}), L({"continue=b1", "r1", "r2"})},
      {"b2", L({"continue=b1", "r1", "continue=old"}), L({"continue=b2", "r1"})},
      {"b1", {}, L({"continue=b1"})},
      {"", L({"r1"}), L({"continue=", "r1"})},
      {"b1", L({"model=x", "Continue=b0"}), L({"continue=b1", "model=x", "Continue=b0"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(continuationRefs(c.branch, c.refs), c.want) << c.branch;
  }
}

TEST(PlanPrompt, AsksForTheListAndEndsWithTheTask) {
  std::string p = planPrompt("port the parser\nto C++");
  EXPECT_TRUE(
      p.starts_with("You are a senior software engineer planning a large task for a team "
                    "of coding agents."));
  const std::vector<std::string> in_order = {"the TASK below",
                                             "single focused change",
                                             "already landed",
                                             "(at most 20). ",
                                             "Output ONLY a JSON array of strings",
                                             "No prose, no numbering, no keys.\n\nTASK: "};
  // Each piece is searched from just past the previous match, so the pieces must appear in this
  // order without overlapping.
  size_t at = 0;
  for (const auto& piece : in_order) {
    size_t found = p.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found + piece.size();
  }
  // The task text is appended verbatim, newline included, after the fixed wording.
  EXPECT_TRUE(p.ends_with("\n\nTASK: port the parser\nto C++"));
}

}  // namespace
}  // namespace ludra::coord
