// The pipeline reactor inside the real ludra-coordinator: a "draft-review" parent posted over HTTP
// is taken up by the reactor, and completing its stages over HTTP completes it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

const std::string kCoordinatorBin = LUDRA_COORDINATOR_BIN;

// The reactor ticks once a second; the bound only keeps a broken coordinator from hanging the test.
constexpr std::chrono::seconds kPatience{20};
constexpr std::chrono::milliseconds kPoll{50};

class PipelineE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    // Authentication is on, as deployed: a user posts the parent and looks at the board, the
    // worker takes and completes the stages with a runner's token.
    std::vector<std::string> secrets;
    coord_ = StartWithTokens(kCoordinatorBin, dir_.path(),
                             {{"e2e-user", "user"}, {"e2e-worker", "runner"}}, secrets);
    ASSERT_NE(coord_, nullptr);
    user_token_ = secrets[0];
    worker_token_ = secrets[1];
  }

  // A call as the user who posts work, and one as the worker that carries it out.
  net::ClientResponse UserCall(const std::string& method, const std::string& path,
                               const std::string& body = "") {
    return coord_->Call(client_, method, path, user_token_, body);
  }
  net::ClientResponse WorkerCall(const std::string& method, const std::string& path,
                                 const std::string& body = "") {
    return coord_->Call(client_, method, path, worker_token_, body);
  }

  // The task with id among those in state, or null.
  nlohmann::json FindTask(const std::string& state, const std::string& id) {
    auto resp = UserCall("GET", "/tasks?status=" + state);
    if (resp.status != 200) return nullptr;
    auto list = nlohmann::json::parse(resp.body, nullptr, false);
    if (!list.is_array()) return nullptr;
    for (const auto& t : list) {
      if (t.value("id", "") == id) return t;
    }
    return nullptr;
  }

  // The next task the worker may claim, waiting for the reactor to create it; null when none came.
  nlohmann::json ClaimNext(const std::string& worker) {
    nlohmann::json task;
    (void)testing::WaitUntil(
        [&] {
          auto next = WorkerCall("GET", "/next?worker=" + worker);
          if (next.status != 200) return false;
          task = nlohmann::json::parse(next.body);
          return true;
        },
        kPatience, kPoll);
    return task;
  }

  testing::TempDir dir_{"ludra-e2e"};  // first: it goes after the coordinator
  net::HttpClient client_{std::chrono::seconds(10)};
  std::unique_ptr<CoordinatorProcess> coord_;
  std::string user_token_, worker_token_;
};

TEST_F(PipelineE2ETest, DraftReviewParentIsBlockedThenCompletedByItsStages) {
  auto reg = WorkerCall("POST", "/workers/register",
                        R"({"name":"w1","capabilities":["can-code","can-review"]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string worker = nlohmann::json::parse(reg.body)["id"];

  auto created = UserCall("POST", "/tasks",
                          R"({"brief":"write a haiku","type":"prompt","pipeline":"draft-review"})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string parent = nlohmann::json::parse(created.body)["id"];
  ASSERT_TRUE(
      testing::WaitUntil([&] { return !FindTask("blocked", parent).is_null(); }, kPatience, kPoll))
      << coord_->Log();

  nlohmann::json draft = ClaimNext(worker);
  ASSERT_TRUE(draft.is_object()) << coord_->Log();
  EXPECT_NE(draft["id"], parent);
  EXPECT_EQ(draft["type"], "prompt");
  EXPECT_EQ(draft["brief"], "write a haiku");
  EXPECT_EQ(WorkerCall("POST", "/tasks/" + draft["id"].get<std::string>() + "/complete",
                       R"({"resultRef":"an old silent pond"})")
                .status,
            204);

  nlohmann::json review = ClaimNext(worker);
  ASSERT_TRUE(review.is_object()) << coord_->Log();
  EXPECT_EQ(review["type"], "review");
  EXPECT_EQ(review["brief"], "Review the draft for task " + parent);
  EXPECT_EQ(review["contextRefs"], nlohmann::json::array({"an old silent pond"}));
  EXPECT_EQ(WorkerCall("POST", "/tasks/" + review["id"].get<std::string>() + "/complete",
                       R"({"resultRef":"approve"})")
                .status,
            204);

  nlohmann::json done;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        done = FindTask("done", parent);
        return !done.is_null();
      },
      kPatience, kPoll))
      << coord_->Log();
  EXPECT_EQ(done["resultRef"], "an old silent pond");
}

}  // namespace
}  // namespace ludra::e2e
