// The review commands through the dispatcher against a recording fake coordinator: the list, the
// lookup by id prefix, the verdicts they post, their output and failures.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/cli_fixture.h"
#include "net/http_client.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using fakes::FakeHttp;
using ludra::testing::TempHome;
using testing::Answer;
using Words = std::vector<std::string>;

// Result of one dispatch: the exit status and all text written to the output and error streams.
// The -1 default only lasts until Run fills it in.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Two pending reviews sharing the beginning "ab", a done and a failed one, and a task of another
// type whose id only it begins with "ff".
constexpr char kBoard[] = R"([
  {"id":"ab01","type":"review","status":"queued","project":"default",
   "brief":"Review the change for task p1 before it lands on main, please",
   "contextRefs":["branch=co/h/p1 committed=true passed=true","second ref"]},
  {"id":"ab02","type":"review","status":"claimed","project":"infra","brief":"Review p2"},
  {"id":"cd03","type":"review","status":"done","project":"default","brief":"Review p3"},
  {"id":"cd04","type":"review","status":"failed","project":"default","brief":"Review p4",
   "contextRefs":[]},
  {"id":"ff05","type":"execute","status":"queued","project":"default","brief":"do p5"},
  {"id":"ff06","type":"Review","status":"queued","project":"default","brief":"not a review"}
])";

// Each test gets a temporary home folder and a fake coordinator that records every request it
// receives. The fake keeps those requests across all Run calls within one test.
class ReviewCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    // Every review subcommand reads this board through GET /tasks unless a test registers a new
    // answer. A later registration for the same route takes its place, which
    // ListWithNothingPending relies on.
    fake_.on("GET", "/tasks", Answer(200, kBoard));
  }

  // Tests pass only the words after "review"; this prefixes it. A fresh Client with token "tok"
  // and a fresh App with a default stop token are built for every call, so no state carries over
  // between runs except what the fake recorded.
  Ran Run(const Words& words) {
    Words args = {"review"};
    args.insert(args.end(), words.begin(), words.end());
    std::ostringstream out, err;
    Client client(fake_.url(), "tok");
    App app{std::stop_token(), client, out, err};
    // The whole command table is used, so routing from the top-level word "review" to its
    // subcommand is exercised too.
    int status = Dispatch(app, Commands(), args);
    return {status, out.str(), err.str()};
  }

  // Holds any file the command touches under the home folder in a throwaway folder.
  TempHome home_;
  FakeHttp fake_;
};

// The extra word "ignored" changes nothing. Only review-typed tasks that are queued or claimed are
// listed. ff05 is an execute task and ff06 is typed "Review" with a capital, so the type match is
// exact. Each column is as wide as its widest cell plus two spaces, e.g. STATUS is 7 ("claimed")
// plus 2 = 9. The 61-character brief is cut to its first 47 characters plus "...".
TEST_F(ReviewCommandsTest, ListPendingAndAll) {
  Ran r = Run({"list", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The target carries no query, so the pending filter runs in the client.
  EXPECT_EQ(fake_.last().target, "/tasks");
  EXPECT_EQ(r.out,
            "ID    STATUS   PROJECT  BRIEF\n"
            "ab01  queued   default  Review the change for task p1 before it lands o...\n"
            "ab02  claimed  infra    Review p2\n");

  // --all adds the done and failed reviews in board order but still leaves out the two non-review
  // tasks.
  r = Run({"list", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID    STATUS   PROJECT  BRIEF\n"
            "ab01  queued   default  Review the change for task p1 before it lands o...\n"
            "ab02  claimed  infra    Review p2\n"
            "cd03  done     default  Review p3\n"
            "cd04  failed   default  Review p4\n");
}

// With no rows, each column shrinks to its header word plus two spaces. The same placeholder line
// is printed whether or not --all is given.
TEST_F(ReviewCommandsTest, ListWithNothingPending) {
  fake_.on("GET", "/tasks", Answer(200, R"([
    {"id":"cd03","type":"review","status":"done","brief":"Review p3"},
    {"id":"ff05","type":"execute","status":"queued","brief":"do p5"}])"));
  Ran r = Run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ID  STATUS  PROJECT  BRIEF\n(no pending reviews)\n");

  fake_.on("GET", "/tasks", Answer(200, "[]"));
  r = Run({"list", "--all"});
  EXPECT_EQ(r.out, "ID  STATUS  PROJECT  BRIEF\n(no pending reviews)\n");
}

// A prefix that matches more than one review task fails with the match count and prints nothing on
// standard output. An exact id succeeds.
TEST_F(ReviewCommandsTest, ShowFindsByUniquePrefix) {
  Ran r = Run({"show", "ab0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ludra review: \"ab0\" matches 2 review tasks; use a longer id\n");

  r = Run({"show", "ab01"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Layout: a header with the status in brackets, the project, a blank line, the brief, then a
  // separator followed by each context ref on its own line.
  EXPECT_EQ(r.out,
            "Review task ab01  [queued]\nProject: default\n\n"
            "Review the change for task p1 before it lands on main, please\n"
            "\n--- change under review ---\n"
            "branch=co/h/p1 committed=true passed=true\nsecond ref\n");

  // Done and failed reviews are found too.
  r = Run({"show", "cd04"});
  // Show finds tasks that list hides. An empty contextRefs array prints the placeholder line
  // instead of the separator.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Review task cd04  [failed]\nProject: default\n\nReview p4\n\n"
            "(no change attached to this review task)\n");
}

TEST_F(ReviewCommandsTest, VerdictsAndClaim) {
  // Any route not registered answers 204 with no body, so every POST below succeeds.
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(204); });
  struct Case {
    Words words;
    std::string target;
    std::string body;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"claim", "ab02"}, "/tasks/ab02/claim", R"({"worker":"reviewer"})", "claimed ab02\n"},
      // An approval goes through the review route, which records it for the land policy.
      {{"approve", "ab01"}, "/tasks/ab01/review", R"({"verdict":"approve"})", "approved ab01\n"},
      // Finished reviews complete again.
      {{"approve", "cd03"}, "/tasks/cd03/review", R"({"verdict":"approve"})", "approved cd03\n"},
      {{"reject", "ab02", "tests", "fail", "on", "<arm>"},
       "/tasks/ab02/complete",
       R"({"resultRef":"reject: tests fail on \u003carm\u003e"})",
       "rejected ab02: tests fail on <arm>\n"},
      {{"reject", "ab02", "  too", "", "slow "},
       "/tasks/ab02/complete",
       R"({"resultRef":"reject: too  slow"})",
       "rejected ab02: too  slow\n"},
      {{"reject", "ab02", " ", "\t"},
       "/tasks/ab02/complete",
       R"({"resultRef":"reject: changes requested"})",
       "rejected ab02: changes requested\n"},
  };
  for (const Case& c : cases) {
    // The fake's log spans the whole test, so this count marks where this command's requests
    // start.
    size_t before = fake_.count();
    Ran r = Run(c.words);
    std::string name = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    auto reqs = fake_.requests();
    // Each verdict first fetches /tasks to resolve the id and then makes exactly one POST. ASSERT
    // keeps the two indexes below in range.
    ASSERT_EQ(reqs.size(), before + 2) << name;
    EXPECT_EQ(reqs[before].target, "/tasks") << name;
    EXPECT_EQ(reqs[before + 1].method, "POST") << name;
    EXPECT_EQ(reqs[before + 1].target, c.target) << name;
    EXPECT_EQ(reqs[before + 1].body, c.body) << name;
  }
}

TEST_F(ReviewCommandsTest, Failures) {
  // The coordinator's body text ("task not queued", "forbidden") never shows up in the messages
  // below. Only the method, path and status do.
  fake_.on("POST", "/tasks/ab01/claim", Answer(404, "task not queued"));
  fake_.on("POST", "/tasks/ab01/complete", Answer(403, "forbidden"));
  fake_.on("POST", "/tasks/ab01/review", Answer(403, "forbidden"));
  // "List" is rejected, so subcommand words are case-sensitive. ff05 exists but is not a review.
  // "ff" prefixes ff05 and ff06, but neither has type "review", so prefixes match only review
  // tasks. Reject with an id but no reason is a usage error.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, "usage: ludra review <list|show|claim|approve|reject> ..."},
      {{"List"}, "unknown review subcommand \"List\" (want list|show|claim|approve|reject)"},
      {{"show"}, "usage: ludra review show <task-id>"},
      {{"claim"}, "usage: ludra review claim <task-id>"},
      {{"approve"}, "usage: ludra review approve <task-id>"},
      {{"reject", "ab01"}, "usage: ludra review reject <task-id> <reason>"},
      {{"show", "ff05"}, "no review task matching \"ff05\""},
      {{"approve", "ff"}, "no review task matching \"ff\""},
      {{"claim", "ab01"}, "POST /tasks/ab01/claim: unexpected status 404"},
      {{"approve", "ab01"}, "POST /tasks/ab01/review: unexpected status 403"},
      {{"reject", "ab01", "no"}, "POST /tasks/ab01/complete: unexpected status 403"},
  };
  // Every failure exits 1, writes nothing to standard output, and prefixes its message with "ludra
  // review: ".
  for (const auto& [words, message] : cases) {
    Ran r = Run(words);
    std::string name = ::testing::PrintToString(words);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "ludra review: " + message + "\n") << name;
  }

  // A failing task fetch is wrapped with "list tasks: " ahead of the request's own message.
  fake_.on("GET", "/tasks", Answer(401, "unauthorized"));
  Ran r = Run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ludra review: list tasks: GET /tasks: unexpected status 401\n");
}

}  // namespace
}  // namespace ludra::cli
