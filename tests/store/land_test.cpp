/*
 * Checks the store's land policy and landing decisions for project "web" and parent "parent". Each
 * test writes a policy with setPolicy, records approvals under the parent, and asks allowed for a
 * decision. The tests fix four behaviours: how the stored lander list is normalised on read, that
 * a missing policy lets anyone land, that approvals count distinct approvers, and that the lander
 * check is reported before the approval count.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/core_fixture.h"

namespace ludra::store {
namespace {

using testing::CoreStoreTest;

class LandTest : public CoreStoreTest {
 protected:
  // The ASSERT only returns from this helper, so a failed write is recorded but the calling test
  // keeps running.
  void setPolicy(int64_t min, StrList landers) {
    LandPolicy p;
    p.project = "web";
    p.min_approvers = min;
    p.allowed_landers = std::move(landers);
    ASSERT_TRUE(s().SetLandPolicy(p));
  }

  // An error is recorded as a failure and replaced by a default LandDecision, so the caller's
  // checks still run.
  LandDecision allowed(const std::string& name, const std::string& role) {
    auto d = s().LandAllowed("web", "parent", name, role);
    EXPECT_TRUE(d) << d.error();
    return d.value_or(LandDecision{});
  }
};

TEST_F(LandTest, PolicyMinimumIsAtLeastOne) {
  // Zero and negative minimums read back as one, so -2 gives 1, while 1 and 3 come back unchanged.
  for (int64_t min : {0, -2, 1, 3}) {
    setPolicy(min, {});
    auto p = s().GetLandPolicy("web");
    ASSERT_TRUE(p && *p) << min;
    EXPECT_EQ((*p)->min_approvers, min > 0 ? min : 1) << min;
  }
  LandPolicy nameless;
  auto st = s().SetLandPolicy(nameless);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "project is required");
}

TEST_F(LandTest, LandersAreStoredAsGivenAndReadWithoutBlanks) {
  setPolicy(1, StrList{" alice ", "", "admin"});
  auto raw = s().DbForTest().Query("SELECT allowed_landers FROM land_policy WHERE project = 'web'",
                                   {}, [&](Row& r) -> Status {
                                     EXPECT_EQ(ColText(r, 0), " alice ,,admin");
                                     return {};
                                   });
  ASSERT_TRUE(raw) << raw.error();
  auto p = s().GetLandPolicy("web");
  ASSERT_TRUE(p && *p);
  // On read, pieces are trimmed and blank ones dropped: " alice " becomes "alice" and the empty
  // piece disappears.
  EXPECT_EQ(json::encode(**p),
            R"({"project":"web","minApprovers":1,"allowedLanders":["alice","admin"]})");

  // Stored texts: blank is an absent list; only blank pieces is a present, empty one.
  struct Case {
    std::string stored;
    std::string want;
  };
  // Trimming also removes non-ASCII whitespace, such as the no-break and ideographic spaces in
  // these texts.
  const Case cases[] = {
      {"", "null"},
      {" \t\u00a0", "null"},
      {" , ,", "[]"},
      {"\u3000bob\u3000,carol", R"(["bob","carol"])"},
  };
  for (const Case& c : cases) {
    auto r = s().DbForTest().Exec(
        "UPDATE land_policy SET allowed_landers = ? WHERE project = 'web'", {c.stored});
    ASSERT_TRUE(r) << r.error();
    auto got = s().GetLandPolicy("web");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(json::encode((*got)->allowed_landers), c.want) << "stored: " << c.stored;
  }
}

TEST_F(LandTest, NoPolicyAllowsAnyone) {
  auto p = s().GetLandPolicy("web");
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(*p);
  LandDecision d = allowed("", "");
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.reason, "");
}

TEST_F(LandTest, ApprovalsAreDistinctAndNamelessOnesAreAnon) {
  setPolicy(2, {});
  ASSERT_TRUE(s().RecordApproval("parent", "rita"));
  // Recording the same approver twice counts once, so against a minimum of two the decision
  // reports one.
  ASSERT_TRUE(s().RecordApproval("parent", "rita"));
  LandDecision one = allowed("bob", "user");
  EXPECT_FALSE(one.allowed);
  EXPECT_EQ(one.reason, "needs 2 approver(s), has 1");

  // Nameless approvals collapse into a single anonymous approver, which raises the distinct count
  // to two and meets the minimum.
  ASSERT_TRUE(s().RecordApproval("parent", ""));
  ASSERT_TRUE(s().RecordApproval("parent", ""));
  auto n = s().CountApprovers("parent");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(allowed("bob", "user").allowed);

  auto other = s().CountApprovers("other-parent");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, 0);
}

TEST_F(LandTest, LanderTestComesBeforeTheApprovalCount) {
  setPolicy(1, StrList{"alice", "admin"});
  ASSERT_TRUE(s().RecordApproval("parent", "rita"));
  struct Case {
    std::string name, role;
    bool allowed;
  };
  // A principal passes the list when its name or its role matches an entry, case-sensitively. Role
  // "admin" admits any name, while "Alice" does not match "alice".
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
  ASSERT_TRUE(s().RecordApproval("parent", "a"));
  ASSERT_TRUE(s().RecordApproval("parent", "b"));
  // Deleting the policy leaves the approvals in place, so the re-created policy is already met by
  // the two earlier approvers.
  ASSERT_TRUE(s().DeleteLandPolicy("web"));
  ASSERT_TRUE(s().DeleteLandPolicy("web"));  // deleting nothing succeeds
  auto gone = s().GetLandPolicy("web");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  setPolicy(2, {});
  EXPECT_TRUE(allowed("bob", "user").allowed);
}

}  // namespace
}  // namespace ludra::store
