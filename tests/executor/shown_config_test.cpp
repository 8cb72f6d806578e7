// The repository's configuration as the box is shown it: every entry but those that carry or
// fetch credentials, and no user part in any address.
#include "executor/shown_config.h"

#include <gtest/gtest.h>

#include <string>

namespace ludra::executor {
namespace {

using namespace std::string_literals;

TEST(WithoutUserInfoTest, TakesTheUserPartOutOfEveryAddress) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://example.com/r.git", "https://example.com/r.git"},
      {"https://tok@example.com/r.git", "https://example.com/r.git"},
      {"https://u:p@example.com:8443/r.git", "https://example.com:8443/r.git"},
      // A password may hold "/", "#", "?" or "@".
      {"https://u:pa/ss@example.com/r", "https://example.com/r"},
      {"https://u:p@ss@example.com/r", "https://example.com/r"},
      {"https://u:p#x?y@example.com/r", "https://example.com/r"},
      // An "@" in the path after a port is no user part.
      {"https://example.com:8080/@scope/pkg", "https://example.com:8080/@scope/pkg"},
      {"https://example.com/@scope/pkg", "https://example.com/@scope/pkg"},
      {"ssh://git@example.com/r.git", "ssh://example.com/r.git"},
      {"git@example.com:r.git", "git@example.com:r.git"},
      {"a https://u:p@x/ and http://v@y/", "a https://x/ and http://y/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutUserInfo(c.in), c.want) << c.in;
}

TEST(CleanGitConfigTest, ShowsOnlyTheKeysGitNeedsInTheBox) {
  struct Case {
    std::string listing, want;
  } cases[] = {
      {"core.bare\nfalse\0core.filemode\ntrue\0core.fsmonitor\n/x\0"s,
       "[core]\n\tbare = \"false\"\n\tfilemode = \"true\"\n"},
      {"http.extraheader\nAuthorization: Bearer x\0"
       "http.https://example.com/.extraheader\nX: y\0"
       "http.sslverify\ntrue\0"s,
       ""},
      {"credential.helper\nstore\0credential.https://e.com.username\nbob\0"s, ""},
      {"include.path\n/x\0includeif.onbranch:main.path\n/y\0"s, ""},
      // A secret under a name no list foresees.
      {"sendemail.smtppass\nldr_pass\0extensions.worktreeconfig\ntrue\0"s, ""},
      {"remote.origin.url\nhttps://u:p@e.com/r.git\0"
       "remote.origin.fetch\n+refs/heads/*:refs/remotes/origin/*\0"s,
       "[remote \"origin\"]\n\tfetch = \"+refs/heads/*:refs/remotes/origin/*\"\n"},
      // Subsection names keep their case and dots, without a user part; quotes, backslashes and
      // line feeds are quoted.
      {"url.https://ann:pw@e.com/.insteadof\nex:\0"
       "branch.Feat.x\"y.description\nsecret\0"
       "branch.https://ann:pw@e.com/\"a.merge\nrefs/heads/\"m\\\nx\0"
       "user.name\nAnn\0extensions.objectformat\nsha256\0core.flag\0"s,
       "[branch \"https://e.com/\\\"a\"]\n\tmerge = \"refs/heads/\\\"m\\\\\\nx\"\n"
       "[user]\n\tname = \"Ann\"\n[extensions]\n\tobjectformat = \"sha256\"\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanGitConfig(c.listing), c.want) << c.listing;
}

}  // namespace
}  // namespace ludra::executor
