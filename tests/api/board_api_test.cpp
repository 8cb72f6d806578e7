#include <gtest/gtest.h>

#include <string>

#include "api/api_test_util.h"

namespace ludra::api {
namespace {

using testing::MakeRequest;
using testing::Serve;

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
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer);
    }
  }
  auto task = st().GetTask(*id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, "claimed");
  EXPECT_EQ(task->assigned_worker, "ann ");  // stored exactly as sent
}

}  // namespace
}  // namespace ludra::api
