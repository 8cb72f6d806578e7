// GET /tasks streams a large board: the bytes are those of the whole list written at once, and a
// failure after the first byte gives the answer up rather than end it as if it were whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/context.h"
#include "api/respond.h"
#include "base/json.h"

namespace ludra::api {
namespace {

using testing::ApiTest;
using testing::MakeRequest;
using testing::RecordingWriter;
using testing::Serve;

class TaskListStreamTest : public ApiTest {
 protected:
  RecordingWriter List(const std::string& query = "") {
    return Serve(routes(), MakeRequest("GET", "/tasks" + query));
  }

  // Adds n tasks whose briefs need escapes and whose priorities interleave.
  std::vector<std::string> AddTasks(int n, const std::string& project = "default") {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      records::Task t;
      t.brief = "task <" + std::to_string(i) + "> & caf\u00e9 \"quoted\"";
      t.priority = 1 + i % 4;
      t.type = "prompt";
      t.project = project;
      t.required_caps = records::StrList(std::vector<std::string>{"can-code"});
      auto id = st().CreateTask(t);
      EXPECT_TRUE(id) << id.error();
      ids.push_back(id ? *id : "");
    }
    return ids;
  }

  // What writeJSON of the whole list sends.
  std::string Whole(const records::TaskFilter& filter = {}) {
    auto tasks = st().ListTasks(filter);
    EXPECT_TRUE(tasks) << tasks.error();
    return tasks ? json::encode(*tasks) + "\n" : "";
  }
};

TEST_F(TaskListStreamTest, StreamedAnswerIsTheWholeListByteForByte) {
  // Totals chosen around the held answer (64 KiB, about 220 tasks of this size) and the store's
  // page (256 tasks).
  struct Case {
    int add;  // tasks added before this case
    bool streamed;
  } cases[] = {{0, false}, {1, false}, {200, false}, {55, true}, {1, true}, {700, true}};
  int total = 0;
  for (const auto& c : cases) {
    AddTasks(c.add);
    total += c.add;
    SCOPED_TRACE(std::to_string(total) + " tasks");
    auto w = List();
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), Whole());
    EXPECT_EQ(w.streamed(), c.streamed);
    EXPECT_FALSE(w.aborted());
  }
  EXPECT_EQ(List("?status=queued").body(), Whole({"queued", "", ""}));
  EXPECT_EQ(List("?project=elsewhere").body(), "null\n");
}

TEST_F(TaskListStreamTest, AFailureMidwayGivesTheAnswerUp) {
  auto ids = AddTasks(600);
  // The row read last (priority 4, created last) cannot be read.
  ASSERT_TRUE(st().DbForTest().Exec("UPDATE tasks SET required_caps = 'not a list' WHERE id = ?",
                                    {ids[599]}));
  auto w = List();
  EXPECT_TRUE(w.streamed());
  EXPECT_TRUE(w.aborted());
  EXPECT_EQ(w.status(), 200);
  ASSERT_FALSE(w.body().empty());
  EXPECT_EQ(w.body().front(), '[');
  EXPECT_FALSE(w.body().ends_with("]\n"));
}

TEST_F(TaskListStreamTest, AFailureBeforeTheFirstByteAnswers500) {
  auto ids = AddTasks(3);
  ASSERT_TRUE(st().DbForTest().Exec("UPDATE tasks SET required_caps = 'not a list' WHERE id = ?",
                                    {ids[2]}));
  auto whole = st().ListTasks({});
  ASSERT_FALSE(whole);
  auto w = List();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), whole.error().message + "\n");
  EXPECT_FALSE(w.streamed());
  EXPECT_FALSE(w.aborted());
}

TEST_F(TaskListStreamTest, ALeavingClientEndsTheWalk) {
  AddTasks(700);
  RecordingWriter w;
  w.SetClientGone();
  auto r = MakeRequest("GET", "/tasks");
  routes()(r, w);
  EXPECT_TRUE(w.aborted());
  EXPECT_TRUE(w.body().empty());
}

// Long answers are produced by a few places: one address takes past its share while nobody else
// wants them, but no more than anonymous addresses may together; its next request is answered 429
// (its own share) after a short wait, while another address is still served.
TEST_F(TaskListStreamTest, OneAddressHoldsAtMostItsShareOfTheLongAnswers) {
  auto from = [](const std::string& ip) {
    auto r = MakeRequest("GET", "/tasks");
    r.set_remote(ip, 40000);
    return r;
  };
  std::vector<std::unique_ptr<LongAnswerPlace>> held;
  auto mine = from("192.0.2.1");
  for (;;) {
    RecordingWriter w;
    auto place = TakeLongAnswerPlace(mine, w);
    if (place == nullptr) {
      EXPECT_EQ(w.status(), 429);
      EXPECT_EQ(w.header("Retry-After"), "2");
      break;
    }
    held.push_back(std::move(place));
    ASSERT_LT(held.size(), 32u) << "one address took every place";
  }
  EXPECT_GT(held.size(), 4u);

  // Another address lists the board meanwhile.
  AddTasks(3);
  auto other = from("192.0.2.2");
  RecordingWriter w;
  routes()(other, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), Whole());

  // A place given back is the first address's again.
  held.pop_back();
  RecordingWriter again;
  EXPECT_NE(TakeLongAnswerPlace(mine, again), nullptr);
}

// Parties that each hold as many long-answer places as they can leave places for one that holds
// none, whoever the four are: addresses (bounded together as anonymous), or machines of a fleet
// joined with one runner token, which together are one party whatever number of machines it has.
TEST_F(TaskListStreamTest, FourPartiesHoldingPlacesLeaveAFifthServed) {
  auto from = [](const std::string& ip, const std::string& token, const std::string& role) {
    auto r = MakeRequest("GET", "/tasks");
    r.set_remote(ip, 40000);
    if (!token.empty()) {
      records::Principal p;
      p.id = token;
      p.role = role;
      KeepPrincipal(r, p);
    }
    return r;
  };
  struct Case {
    std::string name;
    std::string token;  // the four's, or none
    int machines;       // how many addresses hold places
    size_t most;        // what they may hold at most together
  };
  const Case cases[] = {{"addresses", "", 4, 16}, {"machines on one token", "fleet", 26, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<LongAnswerPlace>> held;
    for (int party = 1; party <= c.machines; ++party) {
      auto r = from("192.0.2." + std::to_string(party), c.token, "runner");
      for (;;) {
        RecordingWriter w;
        auto place = TakeLongAnswerPlace(r, w);
        if (place == nullptr) break;
        held.push_back(std::move(place));
        ASSERT_LE(held.size(), c.most);
      }
    }
    auto fifth = from("198.51.100.5", "person", "user");
    RecordingWriter w;
    EXPECT_NE(TakeLongAnswerPlace(fifth, w), nullptr) << w.status();
  }
}

// Every answer that grows with the board is made under a long-answer place: a party holding all it
// may is refused 429 on each of them, while another party is served.
TEST_F(TaskListStreamTest, EveryGrowingAnswerTakesAPlace) {
  auto from = [](const std::string& path, const std::string& ip) {
    auto r = MakeRequest("GET", path);
    r.set_remote(ip, 40000);
    return r;
  };
  std::vector<std::unique_ptr<LongAnswerPlace>> held;
  auto mine = from("/tasks", "192.0.2.1");
  for (;;) {
    RecordingWriter w;
    auto place = TakeLongAnswerPlace(mine, w);
    if (place == nullptr) break;
    held.push_back(std::move(place));
    ASSERT_LT(held.size(), 32u);
  }
  for (const char* path : {"/", "/status", "/app", "/my", "/tasks", "/protocol", "/facts",
                           "/claims", "/messages", "/jobs", "/projects", "/workers"}) {
    SCOPED_TRACE(path);
    RecordingWriter refused = Serve(routes(), from(path, "192.0.2.1"));
    EXPECT_EQ(refused.status(), 429);
    EXPECT_EQ(refused.header("Retry-After"), "2");
    RecordingWriter served = Serve(routes(), from(path, "192.0.2.2"));
    EXPECT_NE(served.status(), 503);
  }
  // Answers that do not grow take none.
  RecordingWriter health = Serve(routes(), from("/healthz", "192.0.2.1"));
  EXPECT_EQ(health.status(), 200);
}

}  // namespace
}  // namespace ludra::api
