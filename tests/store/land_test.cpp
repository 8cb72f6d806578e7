#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace ludra::store {
namespace {

class LandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ludra-land-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = Store::Open(dir_ + "/ludra.db");
    ASSERT_TRUE(s) << s.error();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void setPolicy(int64_t min, StrList landers) {
    LandPolicy p;
    p.project = "web";
    p.min_approvers = min;
    p.allowed_landers = std::move(landers);
    ASSERT_TRUE(store_->SetLandPolicy(p));
  }

  LandDecision allowed(const std::string& name, const std::string& role) {
    auto d = store_->LandAllowed("web", "parent", name, role);
    EXPECT_TRUE(d) << d.error();
    return d.value_or(LandDecision{});
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(LandTest, PolicyMinimumIsAtLeastOne) {
  for (int64_t min : {0, -2, 1, 3}) {
    setPolicy(min, {});
    auto p = store_->GetLandPolicy("web");
    ASSERT_TRUE(p && *p) << min;
    EXPECT_EQ((*p)->min_approvers, min > 0 ? min : 1) << min;
  }
  LandPolicy nameless;
  auto st = store_->SetLandPolicy(nameless);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "project is required");
}

TEST_F(LandTest, LandersAreStoredAsGivenAndReadWithoutBlanks) {
  setPolicy(1, StrList{" alice ", "", "admin"});
  auto raw = store_->DbForTest().query(
      "SELECT allowed_landers FROM land_policy WHERE project = 'web'", {}, [&](Row& r) -> Status {
        EXPECT_EQ(col_text(r, 0), " alice ,,admin");
        return {};
      });
  ASSERT_TRUE(raw) << raw.error();
  auto p = store_->GetLandPolicy("web");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(json::encode(**p),
            R"({"project":"web","minApprovers":1,"allowedLanders":["alice","admin"]})");

  // Stored texts: blank is an absent list; only blank pieces is a present, empty one.
  struct Case {
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {"", "null"},
      {" \t\u00a0", "null"},
      {" , ,", "[]"},
      {"\u3000bob\u3000,carol", R"(["bob","carol"])"},
  };
  for (const Case& c : cases) {
    auto r = store_->DbForTest().exec(
        "UPDATE land_policy SET allowed_landers = ? WHERE project = 'web'", {c.stored});
    ASSERT_TRUE(r) << r.error();
    auto got = store_->GetLandPolicy("web");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(json::encode((*got)->allowed_landers), c.want) << "stored: " << c.stored;
  }
}

TEST_F(LandTest, NoPolicyAllowsAnyone) {
  auto p = store_->GetLandPolicy("web");
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(*p);
  LandDecision d = allowed("", "");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.reason, "");
}

TEST_F(LandTest, ApprovalsAreDistinctAndNamelessOnesAreAnon) {
  setPolicy(2, {});
  ASSERT_TRUE(store_->RecordApproval("parent", "rita"));
  ASSERT_TRUE(store_->RecordApproval("parent", "rita"));
  LandDecision one = allowed("bob", "user");
  EXPECT_FALSE(one.allowed);
  EXPECT_EQ(one.reason, "needs 2 approver(s), has 1");

  ASSERT_TRUE(store_->RecordApproval("parent", ""));
  ASSERT_TRUE(store_->RecordApproval("parent", ""));
  auto n = store_->CountApprovers("parent");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(allowed("bob", "user").allowed);

  auto other = store_->CountApprovers("other-parent");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, 0);
}

TEST_F(LandTest, LanderTestComesBeforeTheApprovalCount) {
  setPolicy(1, StrList{"alice", "admin"});
  ASSERT_TRUE(store_->RecordApproval("parent", "rita"));
  struct Case {
    std::string name, role;
    bool allowed;
  };
  const Case cases[] = {
      {"alice", "user", true}, {"bob", "admin", true},   {"bob", "runner", false},
      {"", "", false},         {"Alice", "user", false},
  };
  for (const Case& c : cases) {
    LandDecision d = allowed(c.name, c.role);
    EXPECT_EQ(d.allowed, c.allowed) << c.name << "/" << c.role;
    if (!c.allowed) {
      EXPECT_EQ(d.reason,
                "principal \"" + c.name + "\" is not permitted to land in project \"web\"");
    }
  }

  // A refused lander hears the lander reason even with too few approvals.
  setPolicy(5, StrList{"Admin"});
  LandDecision d = allowed("bob", "admin");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "principal \"bob\" is not permitted to land in project \"web\"");
}

TEST_F(LandTest, ApprovalsOutliveADeletedPolicy) {
  setPolicy(2, {});
  ASSERT_TRUE(store_->RecordApproval("parent", "a"));
  ASSERT_TRUE(store_->RecordApproval("parent", "b"));
  ASSERT_TRUE(store_->DeleteLandPolicy("web"));
  ASSERT_TRUE(store_->DeleteLandPolicy("web"));  // deleting nothing succeeds
  auto gone = store_->GetLandPolicy("web");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  setPolicy(2, {});
  EXPECT_TRUE(allowed("bob", "user").allowed);
}

}  // namespace
}  // namespace ludra::store
