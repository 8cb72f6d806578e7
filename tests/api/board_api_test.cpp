/*
 * Tests the task claim endpoint and the per-worker board page by driving the handler in-process
 * through the ApiTest fixture's store and server. The claim tests feed table-driven cases through
 * one POST route. Without authentication the cases share one task, so earlier cases change what
 * later ones see. With authentication each case gets a fresh queued task, so only the token and
 * the name decide the outcome. The board tests seed tasks and messages, then check the page by
 * substring: which sections and counts appear, what stays hidden, how values are escaped, and how
 * a session overrides the worker named in the query.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "api/api_test_util.h"

namespace ludra::api {
namespace {

using testing::MakeRequest;
using testing::Serve;
using testing::WithBearer;

class ClaimTaskTest : public testing::ApiTest {};

TEST_F(ClaimTaskTest, ClaimsAQueuedTaskUnderTheNameAsSent) {
  records::Task t;
  t.brief = "b";
  auto id = st().CreateTask(t);
  ASSERT_TRUE(id);
  struct Case {
    std::string label, target, body;
    int status;
    std::string answer;
  };
  // Cases run in order against one task: the 204 claim as "ann " leaves it claimed, so the last
  // claim as "bob" gets 404 because the task is no longer queued.
  const Case cases[] = {
      {"not JSON", "/tasks/" + *id + "/claim", "{", 400, ""},
      {"blank worker", "/tasks/" + *id + "/claim", R"({"worker":"  "})", 400,
       "worker is required\n"},
      {"unknown task", "/tasks/nope/claim", R"({"worker":"ann"})", 404, "not found\n"},
      {"queued task", "/tasks/" + *id + "/claim", R"({"worker":"ann "})", 204, ""},
      {"no longer queued", "/tasks/" + *id + "/claim", R"({"worker":"bob"})", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = Serve(handler(), MakeRequest("POST", c.target, c.body));
    EXPECT_EQ(w.status(), c.status) << w.body();
    // An empty answer leaves the body unchecked, so the "not JSON" case checks only the status.
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer);
    }
  }
  auto task = st().GetTask(*id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "claimed");
  EXPECT_EQ(task->assigned_worker, "ann ");  // stored exactly as sent
}

// With authentication a person claims only under their own name or a worker they registered; a
// runner (the reviewer's and the agents' token) and an administrator may claim for any name.
TEST_F(ClaimTaskTest, WithAuthenticationOnlyTheOwnNameUnlessRunnerOrAdmin) {
  server().SetAuth(true);
  auto user = st().CreateToken("ann", "user", "");
  auto runner = st().CreateToken("review-runner", "runner", "");
  auto admin = st().CreateToken("root", "admin", "");
  ASSERT_TRUE(user && runner && admin);
  ASSERT_TRUE(st().RegisterWorker("ann-box", {}, testing::TokenParty(user->id)));
  // bob-box is registered by the runner token, so ann's user token may not claim as it even though
  // a worker of that name exists.
  ASSERT_TRUE(st().RegisterWorker("bob-box", {}, testing::TokenParty(runner->id)));
  struct Case {
    std::string label, token, worker;
    int status;
  };
  const Case cases[] = {
      {"user for someone else", user->secret, "bob", 403},
      {"user with a changed name", user->secret, "ann ", 403},
      {"user as the reviewer", user->secret, "reviewer", 403},
      {"user as another's worker", user->secret, "bob-box", 403},
      {"user for themself", user->secret, "ann", 204},
      {"user as their worker", user->secret, "ann-box", 204},
      {"runner as the reviewer", runner->secret, "reviewer", 204},
      {"runner for someone else", runner->secret, "bob", 204},
      {"admin for someone else", admin->secret, "bob", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    records::Task t;
    t.brief = "b";
    // A new task for each case keeps one case's successful claim from turning the next into a 404.
    auto id = st().CreateTask(t);
    ASSERT_TRUE(id);
    auto r = MakeRequest("POST", "/tasks/" + *id + "/claim", R"({"worker":")" + c.worker + "\"}");
    WithBearer(r, c.token);
    auto w = Serve(handler(), r);
    EXPECT_EQ(w.status(), c.status) << w.body();
    // A refused claim must leave the task queued, not claimed.
    EXPECT_EQ(st().GetTask(*id)->status, c.status == 204 ? "claimed" : "queued");
  }
}

class BoardPageTest : public testing::ApiTest {
 protected:
  // Fails the test unless the page answers 200 as UTF-8 HTML, then returns the body for substring
  // checks.
  std::string Page(const std::string& target, const std::string& token = "") {
    auto r = MakeRequest("GET", target);
    if (!token.empty()) WithBearer(r, token);
    auto w = Serve(handler(), r);
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    return w.body();
  }
  // Creates a queued task, optionally claims it for assign_to and then sets its status, and
  // returns the store's id.
  std::string Task(const std::string& brief, const std::string& assign_to = "",
                   const std::string& status = "") {
    records::Task t;
    t.brief = brief;
    auto id = st().CreateTask(t);
    EXPECT_TRUE(id);
    if (!assign_to.empty()) {
      EXPECT_TRUE(st().ClaimTaskAs(*id, assign_to));
    }
    if (!status.empty()) {
      EXPECT_TRUE(st().SetTaskStatus(*id, status));
    }
    return *id;
  }
  static bool Has(const std::string& page, const std::string& text) {
    return page.find(text) != std::string::npos;
  }
};

TEST_F(BoardPageTest, ListsOwnTasksQueueAndMessagesOfTheName) {
  auto runner = st().RegisterWorker("ann", {});
  ASSERT_TRUE(runner);
  Task("page claim", "ann");
  // Claimed under the registered worker's id rather than its name, yet counted among ann's tasks,
  // so the board matches both.
  Task("runner claim", runner->id);
  Task("someone else's", "bob");
  Task("queued one");
  Task("finished", "ann", "done");
  Task("broken", "", "failed");
  Task("held", "", "blocked");
  // Three messages: a broadcast, one to ann that gets acknowledged, and one to bob that must stay
  // hidden. That gives ann a count of 2, with 1 new: the unacknowledged broadcast.
  for (auto [to, body, ack] :
       {std::tuple{"all", "hello everyone", false}, std::tuple{"ann", "for ann", true},
        std::tuple{"bob", "for bob", false}}) {
    records::Message m;
    m.sender = "lead";
    m.recipient = to;
    m.body = body;
    auto id = st().SendMessage(m);
    ASSERT_TRUE(id);
    if (ack) {
      ASSERT_TRUE(st().AckMessage(*id));
    }
  }

  // The query name has a blank at each end; the header shows plain "ann", so the page trims the
  // name before matching.
  std::string page = Page("/my?worker=%20ann%20");
  EXPECT_TRUE(Has(page, "<span class=\"dim\">· ann</span>"));
  EXPECT_TRUE(Has(page, "My tasks (2)"));
  EXPECT_TRUE(Has(page, "page claim"));
  EXPECT_TRUE(Has(page, "runner claim"));
  // Only "queued one" counts as up for grabs; the failed and blocked tasks are left out.
  EXPECT_TRUE(Has(page, "Up for grabs (1)"));
  EXPECT_TRUE(Has(page, "queued one"));
  for (const char* hidden : {"someone else", "finished", "broken", "held", "for bob"}) {
    EXPECT_FALSE(Has(page, hidden)) << hidden;
  }
  EXPECT_TRUE(Has(page, "Messages (2, <span class=\"new\">1 new</span>)"));
  EXPECT_TRUE(Has(page, "hello everyone"));
  EXPECT_TRUE(Has(page, "for ann"));
  EXPECT_FALSE(Has(page, "Log out</button>"));  // no authentication, no session

  // Without a name: the name form and no board.
  page = Page("/app");
  EXPECT_TRUE(Has(page, "Who are you? Enter your worker name to see your board."));
  EXPECT_FALSE(Has(page, "My tasks"));
  EXPECT_FALSE(Has(page, "queued one"));
}

TEST_F(BoardPageTest, ValuesAreEscapedForTheirPlace) {
  const std::string hostile = "<img src=x onerror=alert(1)>";
  Task(hostile);
  const std::string name = "a\"</script><script>alert(2)</script>";
  // The query is the percent-encoded form of name.
  std::string page = Page("/my?worker=a%22%3C%2Fscript%3E%3Cscript%3Ealert(2)%3C%2Fscript%3E");
  EXPECT_FALSE(Has(page, hostile));
  EXPECT_TRUE(Has(page, "&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_FALSE(Has(page, "<script>alert(2)"));
  // The name as a script string cannot end the string or the script.
  auto at = page.find("const WORKER = \"");
  ASSERT_NE(at, std::string::npos);
  // Takes just the line of the WORKER assignment. It must hold no "</" and only its two enclosing
  // quotes, so the embedded quote and closing tag were escaped.
  std::string line = page.substr(at, page.find('\n', at) - at);
  EXPECT_EQ(line.find("</"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '"'), 2) << line;
}

TEST_F(BoardPageTest, WithAuthenticationTheSessionNamesTheBoard) {
  server().SetAuth(true);
  struct Case {
    bool signup;
    bool want_signup;
  };
  // Signup off, then on: the sign-in form shows either way, and the account-creation button only
  // when signup is allowed.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    server().SetAllowSignup(c.signup);
    std::string page = Page("/my?worker=ann");  // the query changes nothing
    EXPECT_TRUE(Has(page, ">Sign in</button>"));
    EXPECT_EQ(Has(page, "Create account &amp; sign in"), c.want_signup);
    EXPECT_FALSE(Has(page, "My tasks"));
    // An invalid token is ignored on this open page, not refused.
    page = Page("/app", "tok_" + std::string(64, 'b'));
    EXPECT_TRUE(Has(page, ">Sign in</button>"));
  }

  auto account = st().CreateAccount("carol", "password1", "Carol", "user", "");
  ASSERT_TRUE(account);
  auto session = st().CreateSessionToken(*account, 600);
  ASSERT_TRUE(session);
  Task("queued one");
  // The session's account, carol, names the board, and the worker=bob query is ignored.
  std::string page = Page("/app?worker=bob", session->secret);
  EXPECT_TRUE(Has(page, "<span class=\"dim\">· carol</span>"));
  EXPECT_TRUE(Has(page, "Log out</button>"));
  EXPECT_TRUE(Has(page, "queued one"));
  // The session's expiry is written into the page script as a string passed to Number.
  EXPECT_TRUE(Has(page, "const EXPIRES = Number(\"" + std::to_string(session->expires) + "\")"));
}

}  // namespace
}  // namespace ludra::api
