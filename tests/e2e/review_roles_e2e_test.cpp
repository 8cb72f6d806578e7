// Who may take a person's place in a review, through the real client and a coordinator with
// authentication: a runner's token claims a review task under the reviewer's name and approves
// it, a user's token may not claim it, and an admin lands the approved change.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "e2e/ludra_client.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

using nlohmann::json;

// Paths of the coordinator and client programs, fixed at build time by the build's macros.
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kLudra = LUDRA_CLI_BIN;

// The result the execute stage reports on completion; landing the parent prints it back verbatim.
constexpr char kResult[] = "branch=co/h/p1 committed=true passed=true";

class ReviewRolesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ + "/client-home");
    std::vector<std::string> secrets;
    // One secret comes back per (name, role) pair, in the order given, so the three lines below
    // pick them by index: admin, runner, user.
    coord_ = StartWithTokens(
        kCoordinator, dir_, {{"ops", "admin"}, {"review-box", "runner"}, {"ann", "user"}}, secrets);
    ASSERT_NE(coord_, nullptr);
    admin_ = secrets[0];
    runner_ = secrets[1];
    user_ = secrets[2];
  }

  // Releases the coordinator before the temporary directory it writes into is removed.
  void TearDown() override { coord_.reset(); }

  net::ClientResponse Call(const std::string& token, const std::string& method,
                           const std::string& path, const std::string& body = "") {
    return coord_->Call(http_, method, path, token, body);
  }

  Ran Ludra(std::vector<std::string> args, const std::string& token) {
    return RunLudra(kLudra, std::move(args), dir_ + "/client-home", coord_->base_url(), token);
  }

  // The reactor ticks once a second; the bound only keeps a broken coordinator from hanging.
  static bool Eventually(const std::function<bool()>& pred) {
    return ludra::testing::WaitUntil(pred, std::chrono::seconds(60), std::chrono::milliseconds(50));
  }

  // Parsing without exceptions turns a malformed body into a non-array, which yields null just
  // like no match; otherwise the first matching task in the coordinator's order is returned.
  json Task(const std::function<bool(const json&)>& pred) {
    json tasks = json::parse(Call(admin_, "GET", "/tasks").body, nullptr, false);
    if (!tasks.is_array()) return nullptr;
    for (const json& t : tasks) {
      if (pred(t)) return t;
    }
    return nullptr;
  }

  testing::TempDir tmp_{"ludra-review-roles"};
  std::string dir_;
  net::HttpClient http_{std::chrono::seconds(10)};
  std::unique_ptr<CoordinatorProcess> coord_;
  std::string admin_, runner_, user_;
};

TEST_F(ReviewRolesE2ETest, RunnerClaimsAndApprovesUserMayNotClaimAdminLands) {
  auto reg =
      Call(runner_, "POST", "/workers/register", R"({"name":"w1","capabilities":["can-execute"]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  // The worker id names this worker when it polls /next for the stage it may run.
  const std::string worker = json::parse(reg.body)["id"];
  auto created =
      Call(admin_, "POST", "/tasks", R"({"brief":"add hello.txt","pipeline":"execute-review"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string parent = json::parse(created.body)["id"];

  json execute;
  // /next answers 200 only once the reactor has split the pipeline parent and queued an execute
  // stage for a worker that can execute.
  ASSERT_TRUE(Eventually([&] {
    auto next = Call(runner_, "GET", "/next?worker=" + worker);
    if (next.status != 200) return false;
    execute = json::parse(next.body);
    return true;
  })) << coord_->Log();
  // Completing the execute stage with the result is what lets the reactor create the review stage.
  ASSERT_EQ(Call(runner_, "POST", "/tasks/" + execute["id"].get<std::string>() + "/complete",
                 json{{"resultRef", kResult}}.dump())
                .status,
            204);
  json review;
  ASSERT_TRUE(Eventually([&] {
    review = Task([](const json& t) { return t["type"] == "review"; });
    return review.is_object();
  })) << coord_->Log();
  const std::string review_id = review["id"];

  // A user-role token is refused with 403; the client exits 1 and reports the method, path and
  // status on stderr.
  Ran refused = Ludra({"review", "claim", review_id}, user_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "ludra review: POST /tasks/" + review_id + "/claim: unexpected status 403\n");

  Ran claimed = Ludra({"review", "claim", review_id}, runner_);
  ASSERT_EQ(claimed.status, 0) << claimed.err;
  EXPECT_EQ(claimed.out, "claimed " + review_id + "\n");
  // The claim is recorded under the reviewer's name, not under the runner that made it.
  json taken = Task([&](const json& t) { return t["id"] == review_id; });
  EXPECT_EQ(taken["status"], "claimed");
  EXPECT_EQ(taken["assignedWorker"], "reviewer");

  Ran approved = Ludra({"review", "approve", review_id}, runner_);
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out, "approved " + review_id + "\n");

  Ran land;
  // Landing is retried because the reactor reads the approval on its next tick; until then land
  // fails, and the last failure's stderr is shown if time runs out.
  ASSERT_TRUE(Eventually([&] {
    land = Ludra({"land", parent}, admin_);
    return land.status == 0;
  })) << land.err
      << coord_->Log();
  EXPECT_EQ(land.out, "landed " + parent + "\n" + kResult + "\n");
  // A landed parent is reported done on the board.
  EXPECT_EQ(Task([&](const json& t) { return t["id"] == parent; })["status"], "done");
}

}  // namespace
}  // namespace ludra::e2e
