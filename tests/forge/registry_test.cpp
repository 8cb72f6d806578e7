#include <gtest/gtest.h>

#include <set>
#include <string>

#include "forge/forge.h"

namespace ludra::forge {
namespace {

TEST(ForgeRegistryTest, TableIsSortedUniqueAndEveryFactoryBuilds) {
  std::vector<std::string> names;
  for (const Registration& r : Registry()) {
    ASSERT_NE(r.make, nullptr) << r.name;
    EXPECT_NE(r.make(), nullptr) << r.name;
    auto p = Get(r.name);
    ASSERT_TRUE(p) << p.error();
    EXPECT_NE(*p, nullptr);
    names.emplace_back(r.name);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(names, (std::vector<std::string>{"forgejo", "github", "gitlab"}));
  EXPECT_EQ(Supported(), names);
  EXPECT_EQ(Supported(), names) << "a fresh, equal list on every call";
}

TEST(ForgeRegistryTest, Normalize) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"github", "github"},
      {" GitHub\t", "github"},
      {"\u00a0GITHUB\u3000", "github"},
      {"", "forgejo"},
      {" \n ", "forgejo"},
      {"gitea", "forgejo"},
      {"GiTeA ", "forgejo"},
      {"Forgejo", "forgejo"},
      {"GitLab", "gitlab"},
      {"Bitbucket", "bitbucket"},
      {"git hub", "git hub"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.want) << "[" << c.in << "]";
}

TEST(ForgeRegistryTest, GetResolvesThroughNormalize) {
  auto forgejo = Get("forgejo");
  auto github = Get("github");
  ASSERT_TRUE(forgejo && github);
  EXPECT_NE(*forgejo, *github);
  for (const char* word : {"", "  ", "GITEA", " Forgejo "}) {
    auto p = Get(word);
    ASSERT_TRUE(p) << "[" << word << "]";
    EXPECT_EQ(*p, *forgejo) << "[" << word << "]";
  }
  auto mixed = Get("  gitHUB ");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, *github);
}

TEST(ForgeRegistryTest, UnknownWordIsRefusedAsGiven) {
  struct Case {
    std::string word, want;
  };
  const Case cases[] = {
      {" Bitbucket ",
       "unsupported forge provider \" Bitbucket \" (supported: forgejo, github, gitlab)"},
      {"svn\n", "unsupported forge provider \"svn\\n\" (supported: forgejo, github, gitlab)"},
      {"git hub", "unsupported forge provider \"git hub\" (supported: forgejo, github, gitlab)"},
  };
  for (const auto& c : cases) {
    auto p = Get(c.word);
    ASSERT_FALSE(p) << c.word;
    EXPECT_EQ(p.error(), Error::bad_input(c.want));

    // The dispatching operations answer Get's error unchanged.
    Config cfg{"web", c.word, "", "o/r", "tok"};
    std::stop_source stop;
    auto issue = CreateIssue(stop.get_token(), cfg, "t", "b", {"bug"});
    ASSERT_FALSE(issue);
    EXPECT_EQ(issue.error(), p.error());
    auto merged = MergeBranch(stop.get_token(), cfg, "main", "feature", "Land x");
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), p.error());
    auto state = SetIssueState(stop.get_token(), cfg, "https://f/o/r/issues/1", "closed", "");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), p.error());
  }
}

TEST(ForgeRegistryTest, ConfigJsonKeys) {
  Config cfg{"web", "github", "", "o/r", "t"};
  EXPECT_EQ(json::encode(cfg),
            "{\"project\":\"web\",\"provider\":\"github\",\"serverUrl\":\"\",\"repo\":\"o/r\","
            "\"token\":\"t\"}");
}

}  // namespace
}  // namespace ludra::forge
