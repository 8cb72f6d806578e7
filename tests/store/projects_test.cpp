// Projects, protocols, data policy, and the key/value settings with the frontier mode.
#include "core_fixture.h"

namespace ludra::store::testing {
namespace {

class ProjectsTest : public CoreStoreTest {};

// With no projects the list encodes as null. Creating "beta" again keeps its created time of 5.
// Names sort by byte value, so "Alpha" (0x41) comes before "alpha" (0x61) and then "beta".
TEST_F(ProjectsTest, RegistryKeepsTheFirstCreationAndSortsByBytes) {
  auto none = s().ListProjects();
  ASSERT_TRUE(none);
  EXPECT_EQ(json::encode(*none), "null");
  ASSERT_TRUE(s().CreateProject("beta"));
  Exec("UPDATE projects SET created = 5 WHERE name = 'beta'");
  ASSERT_TRUE(s().CreateProject("beta"));
  ASSERT_TRUE(s().CreateProject("Alpha"));
  ASSERT_TRUE(s().CreateProject("alpha"));
  auto list = s().ListProjects();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "Alpha");
  EXPECT_EQ((*list)[1].name, "alpha");
  EXPECT_EQ((*list)[2].name, "beta");
  EXPECT_EQ((*list)[2].created, 5);
}

// A missing protocol reads as "" rather than an error, and setting a protocol also registers the
// project.
TEST_F(ProjectsTest, Protocols) {
  auto none = s().GetProtocol("new");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(s().SetProtocol("new", "rules"));
  EXPECT_EQ(*s().GetProtocol("new"), "rules");
  EXPECT_EQ(s().ListProjects()->size(), 1u);
  ASSERT_TRUE(s().SetProtocol("new", ""));
  EXPECT_EQ(*s().GetProtocol("new"), "");
}

TEST_F(ProjectsTest, Policies) {
  // A missing policy reads as an empty optional, and LocalOnly then reports false.
  auto missing = s().GetProjectPolicy("p");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(*s().LocalOnly("p"));

  ASSERT_TRUE(s().SetProjectPolicy({"p", false}));
  auto off = s().GetProjectPolicy("p");
  ASSERT_TRUE(off && *off);
  EXPECT_FALSE((*off)->local_only);

  ASSERT_TRUE(s().SetProjectPolicy({"p", true}));
  EXPECT_TRUE(*s().LocalOnly("p"));
  ASSERT_TRUE(s().DeleteProjectPolicy("p"));
  EXPECT_FALSE(*s().LocalOnly("p"));
  // Deleting a policy that is already gone still succeeds.
  EXPECT_TRUE(s().DeleteProjectPolicy("p"));

  auto refused = s().SetProjectPolicy({"", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "project is required");

  // With the table gone, LocalOnly returns an error instead of defaulting to false.
  Exec("DROP TABLE project_policy");
  EXPECT_FALSE(s().LocalOnly("p"));  // an unreadable policy is an error, not "not local-only"
}

// The mode defaults to "auto" and only the exact lowercase off, on and auto are accepted.
TEST_F(ProjectsTest, FrontierMode) {
  EXPECT_EQ(*s().FrontierMode(), "auto");
  for (const char* mode : {"off", "on", "auto"}) {
    ASSERT_TRUE(s().SetFrontierMode(mode));
    EXPECT_EQ(*s().FrontierMode(), mode);
  }
  for (const char* bad : {"On", "", "never"}) {
    auto st = s().SetFrontierMode(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message,
              "invalid frontier mode \"" + std::string(bad) + "\" (want off|on|auto)");
  }
  // A raw setting of "OFF" bypasses SetFrontierMode's check and reads back as "auto".
  ASSERT_TRUE(s().SetSetting("frontier_mode", "OFF"));
  EXPECT_EQ(*s().FrontierMode(), "auto");
}

TEST_F(ProjectsTest, KeyValueSettings) {
  // An absent key reads as an empty optional, while a stored "" reads as a present empty string.
  auto absent = s().GetSetting("k");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(s().SetSetting("k", ""));
  EXPECT_EQ(*s().GetSetting("k"), std::optional<std::string>(""));
  ASSERT_TRUE(s().SetSetting("k", "v2"));
  EXPECT_EQ(*s().GetSetting("k"), std::optional<std::string>("v2"));
}

}  // namespace
}  // namespace ludra::store::testing
