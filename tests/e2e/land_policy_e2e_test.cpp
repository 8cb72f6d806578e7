// A person's approval satisfies a land policy: on a coordinator whose project needs one approver,
// an "execute-review" parent cannot be landed until `ludra review approve` has approved its review
// task; then `ludra land` goes through.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "e2e/ludra_client.h"
#include "net/http_client.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ludra::e2e {
namespace {

using nlohmann::json;

const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kLudra = LUDRA_CLI_BIN;

constexpr char kResult[] = "branch=co/h/p1 committed=true passed=true";

class LandPolicyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ + "/client-home");

    // The policy and the admin's token are in the database before the coordinator opens it.
    std::vector<std::string> secrets;
    coord_ =
        StartWithTokens(kCoordinator, dir_, {{"alice", "admin"}}, secrets, [](store::Store& s) {
          ASSERT_TRUE(s.SetLandPolicy({"default", 1, {}}));
        });
    ASSERT_NE(coord_, nullptr);
    admin_ = secrets[0];
  }

  void TearDown() override { coord_.reset(); }

  net::ClientResponse Call(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return coord_->Call(http_, method, path, admin_, body);
  }

  // The real client with its own home folder, the coordinator's address and the admin's token.
  Ran Ludra(std::vector<std::string> args) {
    return RunLudra(kLudra, std::move(args), dir_ + "/client-home", coord_->base_url(), admin_);
  }

  // Asks until pred holds; the reactor ticks once a second. The bound only keeps a broken
  // coordinator from hanging the test.
  static bool Eventually(const std::function<bool()>& pred) {
    return ludra::testing::WaitUntil(pred, std::chrono::seconds(60), std::chrono::milliseconds(50));
  }

  json FindTask(const std::function<bool(const json&)>& pred) {
    auto resp = Call("GET", "/tasks");
    json tasks = json::parse(resp.body, nullptr, false);
    if (!tasks.is_array()) return nullptr;
    for (const json& t : tasks) {
      if (pred(t)) return t;
    }
    return nullptr;
  }

  testing::TempDir tmp_{"ludra-land"};
  std::string dir_;
  net::HttpClient http_{std::chrono::seconds(10)};
  std::unique_ptr<CoordinatorProcess> coord_;
  std::string admin_;
};

TEST_F(LandPolicyE2ETest, ReviewApproveSatisfiesMinApproversThenLandSucceeds) {
  auto reg = Call("POST", "/workers/register", R"({"name":"w1","capabilities":["can-execute"]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string worker = json::parse(reg.body)["id"];
  auto created = Call("POST", "/tasks", R"({"brief":"add hello.txt","pipeline":"execute-review"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string parent = json::parse(created.body)["id"];

  // The execute stage is done by a runner; the review stage waits for a person.
  json execute;
  ASSERT_TRUE(Eventually([&] {
    auto next = Call("GET", "/next?worker=" + worker);
    if (next.status != 200) return false;
    execute = json::parse(next.body);
    return true;
  })) << coord_->Log();
  EXPECT_EQ(execute["type"], "execute");
  ASSERT_EQ(Call("POST", "/tasks/" + execute["id"].get<std::string>() + "/complete",
                 json{{"resultRef", kResult}}.dump())
                .status,
            204);
  json review;
  ASSERT_TRUE(Eventually([&] {
    review = FindTask([](const json& t) { return t["type"] == "review"; });
    return review.is_object();
  })) << coord_->Log();
  const std::string review_id = review["id"];

  // No approval yet: the policy refuses the land.
  Ran refused = Ludra({"land", parent});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ludra land: POST /tasks/" + parent + "/land: unexpected status 403\n");
  auto why = Call("POST", "/tasks/" + parent + "/land");
  EXPECT_EQ(why.status, 403);
  EXPECT_EQ(why.body, "land blocked by policy: needs 1 approver(s), has 0\n");

  Ran approved = Ludra({"review", "approve", review_id});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out, "approved " + review_id + "\n");
  json done = FindTask([&](const json& t) { return t["id"] == review_id; });
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["resultRef"], "approve");

  // Once the reactor has read the verdict the pipeline is approved and the land goes through.
  Ran land;
  ASSERT_TRUE(Eventually([&] {
    land = Ludra({"land", parent});
    return land.status == 0;
  })) << land.err
      << coord_->Log();
  EXPECT_EQ(land.out, "landed " + parent + "\n" + kResult + "\n");
  json landed = FindTask([&](const json& t) { return t["id"] == parent; });
  EXPECT_EQ(landed["status"], "done");
}

}  // namespace
}  // namespace ludra::e2e
