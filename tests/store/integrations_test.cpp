// Integration settings: forges and the default forge, notification targets and the sent-alert
// ledger, tracker settings and item links, and how their secrets are kept at rest.
#include <atomic>

#include "core_fixture.h"
#include "forge/forge.h"

namespace ludra::store::testing {
namespace {

// Adds to the core store fixture one helper that turns a project's item links into strings, so a
// whole set of links can be checked with a single comparison.
class IntegrationsTest : public CoreStoreTest {
 protected:
  // Joins each link's fields as project|provider|item|task|status, in the order ListItemLinks
  // returns them. An empty last_status leaves a trailing bar, as in "web|jira|42|t1|". A failed
  // listing is recorded as a test failure and yields an empty vector.
  std::vector<std::string> Links(const std::string& project) {
    std::vector<std::string> out;
    auto links = s().ListItemLinks(project);
    EXPECT_TRUE(links) << links.error();
    if (links) {
      for (const auto& l : *links) {
        out.push_back(l.project + "|" + l.provider + "|" + l.item_id + "|" + l.task + "|" +
                      l.last_status);
      }
    }
    return out;
  }
};

// Asks the forge registry directly and returns its refusal message, or "<accepted>" for a known
// word. The store's errors can then be compared with the registry's own wording instead of a copy
// of it.
std::string UnsupportedForge(std::string_view word) {
  auto p = forge::Get(word);
  return p ? "<accepted>" : p.error().message;
}

// Covers what SetForgeConfig refuses, and shows that an accepted provider word is kept exactly as
// given. For example, " GitHub " is stored with its spaces and capitals, while an empty word is
// stored as forgejo.
TEST_F(IntegrationsTest, ForgeConfigIsCheckedDefaultedAndStoredVerbatim) {
  struct Case {
    ForgeConfig in;
    std::string want_error;     // "" when accepted
    std::string want_provider;  // as stored
  } cases[] = {
      {{"web", "", "", "o/r", "t1"}, "", "forgejo"},
      {{"web", " GitHub ", "", "o/r", "t2"}, "", " GitHub "},
      {{"web", "gitea", "https://git.example", "o/r", "t3"}, "", "gitea"},
      {{"web", "svn", "", "o/r", "t4"}, UnsupportedForge("svn"), ""},
      // Required fields are tested before the provider word.
      {{"web", "svn", "", "", "t5"}, "repo and token are required", ""},
      {{"web", "github", "", "o/r", ""}, "repo and token are required", ""},
  };
  // Each case runs on project web and starts from a deleted row. A refused setting must then leave
  // the read holding nothing, which a row left by an earlier case would hide.
  for (const auto& c : cases) {
    ASSERT_TRUE(s().DeleteForgeConfig("web"));
    auto st = s().SetForgeConfig(c.in);
    auto got = s().GetForgeConfig("web");
    ASSERT_TRUE(got) << got.error();
    // A refusal is bad_input, and GetForgeConfig still succeeds, holding an empty optional. The
    // svn case with an empty repo shows that required fields are checked before the provider word.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st) << c.in.provider;
      EXPECT_EQ(st.error().message, c.want_error);
      EXPECT_EQ(st.error().code, Errc::bad_input);
      EXPECT_FALSE(*got) << "nothing is stored for " << c.in.provider;
      continue;
    }
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->project, "web");
    EXPECT_EQ((*got)->provider, c.want_provider);
    EXPECT_EQ((*got)->server_url, c.in.server_url);
    EXPECT_EQ((*got)->repo, "o/r");
    EXPECT_EQ((*got)->token, c.in.token);
  }
  // Pins the registry's exact text, so the cases above that compare against UnsupportedForge also
  // pin what the store returns.
  EXPECT_EQ(UnsupportedForge("svn"),
            "unsupported forge provider \"svn\" (supported: forgejo, github, gitlab)");

  // A second setting replaces the first; deleting a missing row is no error.
  ASSERT_TRUE(s().SetForgeConfig({"web", "gitlab", "https://gl", "g/r", "a"}));
  // The second setting has an empty server_url. The concatenated check below therefore equals
  // githubh/rb only if every column was replaced and nothing was kept from the gitlab row.
  ASSERT_TRUE(s().SetForgeConfig({"web", "github", "", "h/r", "b"}));
  auto got = s().GetForgeConfig("web");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->provider + (*got)->server_url + (*got)->repo + (*got)->token, "githubh/rb");
  ASSERT_TRUE(s().DeleteForgeConfig("web"));
  // Deleting a row that is already gone still succeeds.
  ASSERT_TRUE(s().DeleteForgeConfig("web"));
  EXPECT_FALSE(*s().GetForgeConfig("web"));
}

// The default forge needs serverUrl, owner and token before its provider word is even checked.
// That is why "svn" with an empty token gets the required-fields message, not the
// unsupported-provider one.
TEST_F(IntegrationsTest, DefaultForgeIsRequiredCheckedAndServesProjectsWithoutTheirOwn) {
  struct Case {
    DefaultForge in;
    std::string want_error;
  } cases[] = {
      {{"", "", "acme", "t"}, "serverUrl, owner and token are required"},
      {{"", "https://f", "", "t"}, "serverUrl, owner and token are required"},
      {{"svn", "https://f", "acme", ""}, "serverUrl, owner and token are required"},
      {{"svn", "https://f", "acme", "t"}, UnsupportedForge("svn")},
  };
  // Every case is refused. Afterwards no default exists, so project web, which has no row of its
  // own, has no forge either.
  for (const auto& c : cases) {
    auto st = s().SetDefaultForge(c.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want_error);
  }
  auto none = s().GetDefaultForge();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*s().GetForgeConfig("web"));

  // An empty provider becomes forgejo. The default is stored as a JSON document under the settings
  // key default_forge, with that provider written out. No secret key is set here, so the token is
  // stored in plain text.
  ASSERT_TRUE(s().SetDefaultForge({"", "https://f", "acme", "tok"}));
  auto def = s().GetDefaultForge();
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->provider, "forgejo");
  EXPECT_EQ(QueryText("SELECT value FROM settings WHERE key = 'default_forge'"),
            R"({"provider":"forgejo","serverUrl":"https://f","owner":"acme","token":"tok"})");

  // Project web has no row of its own, so its forge comes from the default. The repo is
  // owner/project (acme and web give acme/web), and provider, URL and token are the default's.
  ASSERT_TRUE(s().SetDefaultForge({"gitea", "https://git.example", "acme", "dtok"}));
  auto web = s().GetForgeConfig("web");
  ASSERT_TRUE(web && *web);
  EXPECT_EQ((*web)->project, "web");
  EXPECT_EQ((*web)->provider, "gitea");
  EXPECT_EQ((*web)->server_url, "https://git.example");
  EXPECT_EQ((*web)->repo, "acme/web");
  EXPECT_EQ((*web)->token, "dtok");

  // The providers escape the name, so every name that stays one repository gets the default;
  // one that is empty, climbs or adds a level does not.
  for (std::string name : {"my proj", "\xC3\xA9t\xC3\xA9", "x?y", "a#b", "50%"}) {
    // Names with spaces, non-ASCII bytes, "?", "#" or "%" are kept as they are, giving
    // acme/<name>.
    auto got = s().GetForgeConfig(name);
    ASSERT_TRUE(got && *got) << name;
    EXPECT_EQ((*got)->repo, "acme/" + name);
  }
  // Empty names, dot segments and names containing a slash get no default. The read still
  // succeeds, with an empty optional rather than an error.
  for (std::string name : {"", ".", "..", "a/b", "/"}) {
    auto got = s().GetForgeConfig(name);
    ASSERT_TRUE(got) << name;
    EXPECT_FALSE(*got) << name;
  }

  // The project's own setting wins over the default.
  ASSERT_TRUE(s().SetForgeConfig({"web", "github", "", "own/repo", "own"}));
  // Once web has a row of its own, that row is answered instead of the default.
  EXPECT_EQ((*s().GetForgeConfig("web"))->repo, "own/repo");

  // A default that cannot be decoded: the project has no forge, the default read fails.
  Exec("UPDATE settings SET value = '{not json' WHERE key = 'default_forge'");
  // With a default document that cannot be parsed, a project without its own row reads as having
  // no forge rather than failing. GetDefaultForge itself does fail.
  auto other = s().GetForgeConfig("api");
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(*other);
  EXPECT_FALSE(s().GetDefaultForge());
}

// After SetSecretKey, each setter stores tokens and addresses sealed. The fixture's OpenSealed
// must turn every stored value back into its plain text, and every read method must return the
// plain value.
TEST_F(IntegrationsTest, SecretsAreSealedAtRestAndOpenedOnTheWayOut) {
  s().SetSecretKey(kSecretKey);
  // Addresses may carry a password, so they are sealed too.
  const std::string forge_at = "https://u:pa/ss@git.example";
  const std::string default_at = "https://u:d3f@f";
  const std::string tracker_at = "https://u:tr#k@j";
  ASSERT_TRUE(s().SetForgeConfig({"p", "github", forge_at, "o/r", "forge-tok"}));
  ASSERT_TRUE(s().SetDefaultForge({"", default_at, "acme", "default-tok"}));
  ASSERT_TRUE(s().SetTrackerConfig({"p", "jira", tracker_at, "e", "tracker-tok", "", "", "", ""}));
  const std::string hook = "https://hooks.slack.com/services/T0/B0/secretpart";
  ASSERT_TRUE(s().SetNotifyTarget({"p", "slack", hook, "notify-tok", "#ops", "", ""}));

  // The default forge lives in one JSON settings document. Its token and serverUrl are therefore
  // sealed field by field inside that document, not as whole columns.
  auto def_doc = json::parse(QueryText("SELECT value FROM settings WHERE key = 'default_forge'"));
  ASSERT_TRUE(def_doc);
  struct Case {
    std::string stored;
    std::string plain;
  } cases[] = {
      {QueryText("SELECT token FROM forge_config"), "forge-tok"},
      {(*def_doc)["token"].get<std::string>(), "default-tok"},
      {QueryText("SELECT token FROM tracker_config"), "tracker-tok"},
      {QueryText("SELECT token FROM notify_target"), "notify-tok"},
      {QueryText("SELECT url FROM notify_target"), hook},
      {QueryText("SELECT server_url FROM forge_config"), forge_at},
      {(*def_doc)["serverUrl"].get<std::string>(), default_at},
      {QueryText("SELECT base_url FROM tracker_config"), tracker_at},
  };
  // Each stored value differs from its plain text yet opens back to it. This includes addresses
  // whose password contains "/" or "#".
  for (const auto& c : cases) EXPECT_EQ(OpenSealed(c.stored), c.plain);

  EXPECT_EQ((*s().GetForgeConfig("p"))->server_url, forge_at);
  // Project q has no row of its own, so it is served from the default, and its address and token
  // come back opened.
  EXPECT_EQ((*s().GetForgeConfig("q"))->server_url, default_at);
  EXPECT_EQ((*s().GetDefaultForge())->server_url, default_at);
  EXPECT_EQ((*s().GetTrackerConfig("p"))->base_url, tracker_at);
  EXPECT_EQ((*s().AllTrackerConfigs())[0].base_url, tracker_at);
  EXPECT_EQ((*s().GetForgeConfig("p"))->token, "forge-tok");
  EXPECT_EQ((*s().GetForgeConfig("q"))->token, "default-tok");
  EXPECT_EQ((*s().GetTrackerConfig("p"))->token, "tracker-tok");
  // The per-project listing and the all-projects listing both return the opened URL and token.
  for (auto list : {s().ListNotifyTargets("p"), s().AllNotifyTargets()}) {
    ASSERT_TRUE(list && list->size() == 1);
    EXPECT_EQ((*list)[0].url, hook);
    EXPECT_EQ((*list)[0].token, "notify-tok");
  }
  EXPECT_EQ((*s().AllTrackerConfigs())[0].token, "tracker-tok");
}

// No secret key is set, so values are written as given, and reading the raw columns shows them
// plain.
TEST_F(IntegrationsTest, WithoutAKeySecretsStayPlain) {
  ASSERT_TRUE(s().SetForgeConfig({"p", "", "", "o/r", "forge-tok"}));
  ASSERT_TRUE(s().SetNotifyTarget({"p", "webhook", "https://h/x", "nt", "", "", ""}));
  EXPECT_EQ(QueryText("SELECT token FROM forge_config"), "forge-tok");
  EXPECT_EQ(QueryText("SELECT url || ' ' || token FROM notify_target"), "https://h/x nt");
}

// These rows are inserted straight into the table before any key is set. Reads made after the key
// is set return them unchanged, so unsealed values are still accepted on the way out.
TEST_F(IntegrationsTest, PlainNotifyAddressesReadAndAreSealedByTheStartUpPass) {
  Exec(
      "INSERT INTO notify_target (project, target, url, token) VALUES "
      "('p', 'teams', 'https://outlook.example/webhook/abc', ''), ('p', 'webhook', '', 'tk')");
  s().SetSecretKey(kSecretKey);
  auto before = s().ListNotifyTargets("p");
  ASSERT_TRUE(before && before->size() == 2);
  EXPECT_EQ((*before)[0].url, "https://outlook.example/webhook/abc");

  // The start-up pass seals the teams URL. The webhook row's empty URL stays empty rather than
  // being sealed.
  ASSERT_TRUE(s().EncryptExistingSecrets());
  std::string sealed = QueryText("SELECT url FROM notify_target WHERE target = 'teams'");
  EXPECT_EQ(OpenSealed(sealed), "https://outlook.example/webhook/abc");
  EXPECT_EQ(QueryText("SELECT url FROM notify_target WHERE target = 'webhook'"), "");
  // A second pass leaves the sealed value exactly as it was, so an already sealed value is not
  // sealed again.
  ASSERT_TRUE(s().EncryptExistingSecrets());
  EXPECT_EQ(QueryText("SELECT url FROM notify_target WHERE target = 'teams'"), sealed);

  // Listed by target name, so teams comes first and webhook second. The webhook token, never
  // sealed, reads back as "tk".
  auto after = s().ListNotifyTargets("p");
  ASSERT_TRUE(after && after->size() == 2);
  EXPECT_EQ((*after)[0].url, "https://outlook.example/webhook/abc");
  EXPECT_EQ((*after)[1].token, "tk");
}

// Rows written before addresses were sealed read as they are, and the start-up pass seals them.
TEST_F(IntegrationsTest, PlainForgeAndTrackerAddressesReadAndAreSealedByTheStartUpPass) {
  // These rows are written directly and hold plain addresses that contain a password.
  Exec(
      "INSERT INTO forge_config (project, provider, server_url, repo, token) VALUES "
      "('p', 'gitea', 'https://u:pw@git.example', 'o/r', 't')");
  Exec(
      "INSERT INTO tracker_config (project, provider, base_url, email, token) VALUES "
      "('p', 'redmine', 'https://u:pw@rm.example', '', 't')");
  // The default forge, as its settings document was written before addresses were sealed.
  ASSERT_TRUE(s().SetSetting(
      "default_forge",
      R"({"provider":"gitea","serverUrl":"https://u:pw@def.example","owner":"acme","token":"dt"})"));
  // The key is set only after the rows exist. Until the pass below runs, every read returns the
  // stored plain address unchanged.
  s().SetSecretKey(kSecretKey);
  EXPECT_EQ((*s().GetForgeConfig("p"))->server_url, "https://u:pw@git.example");
  EXPECT_EQ((*s().GetTrackerConfig("p"))->base_url, "https://u:pw@rm.example");
  EXPECT_EQ((*s().GetDefaultForge())->server_url, "https://u:pw@def.example");

  // One pass seals the forge and tracker address columns, and also the serverUrl and token inside
  // the default_forge document.
  ASSERT_TRUE(s().EncryptExistingSecrets());
  EXPECT_EQ(OpenSealed(QueryText("SELECT server_url FROM forge_config")),
            "https://u:pw@git.example");
  EXPECT_EQ(OpenSealed(QueryText("SELECT base_url FROM tracker_config")),
            "https://u:pw@rm.example");
  std::string doc = QueryText("SELECT value FROM settings WHERE key = 'default_forge'");
  // The sealed document is checked for what it no longer holds, the password and the quoted token,
  // rather than compared whole.
  EXPECT_EQ(doc.find("pw@"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("\"dt\""), std::string::npos) << doc;
  EXPECT_EQ((*s().GetForgeConfig("p"))->server_url, "https://u:pw@git.example");
  EXPECT_EQ((*s().GetTrackerConfig("p"))->base_url, "https://u:pw@rm.example");
  auto def = s().GetDefaultForge();
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->server_url, "https://u:pw@def.example");
  EXPECT_EQ((*def)->token, "dt");
  EXPECT_EQ((*def)->owner, "acme");
  // A second pass finds nothing left to seal and changes nothing.
  ASSERT_TRUE(s().EncryptExistingSecrets());
  // The document is unchanged by the second pass, so sealed fields inside it are recognized and
  // left as they are.
  EXPECT_EQ(QueryText("SELECT value FROM settings WHERE key = 'default_forge'"), doc);
}

// MaskedURL keeps the scheme, host and port and drops user info, path, query and fragment.
// Anything that is not an absolute URL with a valid host masks to an empty string, including a
// sealed value, an address with no scheme, an empty string and a host containing a space.
TEST(MaskedURLTest, ShowsOnlySchemeAndHost) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://hooks.slack.com/services/T0/B0/xyz", "https://hooks.slack.com"},
      {"https://user:pw@example.com:8443/hook?token=abc#f", "https://example.com:8443"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      {"hooks.slack.com/services/x", ""},
      {"enc:v1:QUJD", ""},
      {"", ""},
      {"http://a b/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedURL(c.url), c.want) << c.url;
}

// A notify target's fields are project, target, url, token, channel, recipients and min_severity,
// in that order. Each of the first three fields is required on its own.
TEST_F(IntegrationsTest, NotifyTargetsSetListAndDelete) {
  struct Refusal {
    NotifyTarget in;
  } refusals[] = {
      {{"", "slack", "https://h", "", "", "", ""}},
      {{"p", "", "https://h", "", "", "", ""}},
      {{"p", "slack", "", "", "", "", ""}},
  };
  for (const auto& r : refusals) {
    auto st = s().SetNotifyTarget(r.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "project, target and url are required");
  }

  ASSERT_TRUE(s().SetNotifyTarget({"web", "webhook", "https://w", "tok", "", "r1", "error"}));
  ASSERT_TRUE(s().SetNotifyTarget({"web", "slack", "https://s", "", "#c", "", ""}));
  ASSERT_TRUE(s().SetNotifyTarget({"api", "teams", "https://t", "", "", "", "warn"}));
  auto web = s().ListNotifyTargets("web");
  ASSERT_TRUE(web) << web.error();
  ASSERT_EQ(web->size(), 2u);
  // Targets are listed by target name. An empty min_severity reads back as info.
  EXPECT_EQ((*web)[0].target, "slack");  // by target name
  EXPECT_EQ((*web)[0].min_severity, "info");
  EXPECT_EQ((*web)[0].channel, "#c");
  EXPECT_EQ((*web)[1].target, "webhook");
  EXPECT_EQ((*web)[1].min_severity, "error");
  EXPECT_EQ((*web)[1].recipients, "r1");
  EXPECT_EQ(s().AllNotifyTargets()->size(), 3u);
  EXPECT_TRUE(s().ListNotifyTargets("none")->empty());

  // Setting a target again without a token clears the stored one.
  ASSERT_TRUE(s().SetNotifyTarget({"web", "webhook", "https://w2", "", "", "", ""}));
  // Setting webhook again replaced the whole row: the new URL, an empty token, and min_severity
  // back to info.
  web = s().ListNotifyTargets("web");
  EXPECT_EQ((*web)[1].url, "https://w2");
  EXPECT_EQ((*web)[1].token, "");
  EXPECT_EQ((*web)[1].min_severity, "info");

  ASSERT_TRUE(s().DeleteNotifyTarget("web", "slack"));
  ASSERT_EQ(s().ListNotifyTargets("web")->size(), 1u);
  // Deleting a target that does not exist is no error.
  ASSERT_TRUE(s().DeleteNotifyTarget("web", "missing"));
  ASSERT_TRUE(s().SetNotifyTarget({"web", "slack", "https://s", "", "", "", ""}));
  // An empty target name removes every target of the project, as the empty listing after it shows,
  // while api's target is untouched.
  ASSERT_TRUE(s().DeleteNotifyTarget("web", ""));
  EXPECT_TRUE(s().ListNotifyTargets("web")->empty());
  EXPECT_EQ(s().ListNotifyTargets("api")->size(), 1u);
}

// MarkNotified returns true only the first time a key is seen and false on every repeat. Eight
// threads racing on one fresh key must yield exactly one true.
TEST_F(IntegrationsTest, EachAlertKeyIsMarkedOnce) {
  for (const std::string key : {"fail:t1", "budget:p:2026-12:over"}) {
    auto first = s().MarkNotified(key);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first) << key;
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(*s().MarkNotified(key)) << key;
  }

  // The counter is atomic because the threads increment it concurrently.
  std::atomic<int> newly{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = s().MarkNotified("land:race");
      if (r && *r) ++newly;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(newly.load(), 1);
}

// Tracker fields are project, provider, baseUrl, email, token, query, label, statusStart and
// statusDone. Only project, provider, baseUrl and token are required, so an empty email is
// accepted later.
TEST_F(IntegrationsTest, TrackerConfigsSetGetListAndDelete) {
  struct Refusal {
    TrackerConfig in;
  } refusals[] = {
      {{"", "jira", "https://j", "", "t", "", "", "", ""}},
      {{"p", "", "https://j", "", "t", "", "", "", ""}},
      {{"p", "jira", "", "", "t", "", "", "", ""}},
      {{"p", "jira", "https://j", "", "", "", "", "", ""}},
  };
  for (const auto& r : refusals) {
    auto st = s().SetTrackerConfig(r.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "project, provider, baseUrl and token are required");
  }
  // Reading a project with no tracker row succeeds, with an empty optional.
  auto missing = s().GetTrackerConfig("p");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(s().SetTrackerConfig(
      {"p", "jira", "https://j", "e@x", "t", "project = X", "ludra", "Doing", "Shipped"}));
  ASSERT_TRUE(s().SetTrackerConfig({"q", "linear", "https://l", "", "t2", "", "", "", ""}));
  auto p = s().GetTrackerConfig("p");
  ASSERT_TRUE(p && *p);
  // The encoded form uses camelCase keys, for example baseUrl and statusDone, which differ from
  // the C++ member names.
  EXPECT_EQ(
      json::encode(**p),
      R"({"project":"p","provider":"jira","baseUrl":"https://j","email":"e@x","token":"t",)"
      R"("query":"project = X","label":"ludra","statusStart":"Doing","statusDone":"Shipped"})");

  // A second setting replaces every column.
  ASSERT_TRUE(s().SetTrackerConfig({"p", "github", "https://g", "", "t3", "", "", "", ""}));
  p = s().GetTrackerConfig("p");
  EXPECT_EQ((*p)->provider + (*p)->base_url + (*p)->email + (*p)->query + (*p)->status_done,
            "githubhttps://g");
  EXPECT_EQ(s().AllTrackerConfigs()->size(), 2u);

  ASSERT_TRUE(s().DeleteTrackerConfig("p"));
  // A repeated delete of the same project still succeeds.
  ASSERT_TRUE(s().DeleteTrackerConfig("p"));
  EXPECT_FALSE(*s().GetTrackerConfig("p"));
  auto all = s().AllTrackerConfigs();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].project, "q");
}

// A link is keyed by project, provider and item id together. The same id "42" can therefore be
// linked three times without the links colliding.
TEST_F(IntegrationsTest, ItemsOfDifferentTrackersWithTheSameIdAreLinkedApart) {
  ASSERT_TRUE(s().LinkItem("web", "jira", "42", "t1"));
  ASSERT_TRUE(s().LinkItem("web", "linear", "42", "t2"));
  ASSERT_TRUE(s().LinkItem("api", "jira", "42", "t3"));
  // The first link of a key stays.
  ASSERT_TRUE(s().LinkItem("web", "jira", "42", "other"));

  struct Case {
    std::string project, provider, item;
    bool want;
  } cases[] = {
      {"web", "jira", "42", true},    {"web", "linear", "42", true}, {"api", "jira", "42", true},
      {"web", "github", "42", false}, {"web", "jira", "43", false},  {"ops", "jira", "42", false},
  };
  // Changing any one of the three key parts, including the provider, finds no link.
  for (const auto& c : cases) {
    auto got = s().ItemLinkExists(c.project, c.provider, c.item);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.project << " " << c.provider << " " << c.item;
  }
  // The web/jira/42 link still names t1, so the fourth LinkItem call left the existing link alone.
  EXPECT_EQ(Links("web"), (std::vector<std::string>{"web|jira|42|t1|", "web|linear|42|t2|"}));

  ASSERT_TRUE(s().SetItemLinkStatus("web", "linear", "42", "blocked"));
  // Setting a status on a link that does not exist succeeds and adds no row.
  ASSERT_TRUE(s().SetItemLinkStatus("web", "github", "42", "done"));  // no link: no error
  EXPECT_EQ(Links("web"),
            (std::vector<std::string>{"web|jira|42|t1|", "web|linear|42|t2|blocked"}));
  EXPECT_EQ(Links("api"), (std::vector<std::string>{"api|jira|42|t3|"}));
  EXPECT_TRUE(Links("ops").empty());
}

// OpenOldFile starts from the older tables. Each tracker_link row takes its project's provider
// from tracker_config (p1 gives linear); p2 has no tracker row and gets jira. jira_link rows are
// carried over as jira links.
TEST_F(IntegrationsTest, OldLinksAreCarriedOverOnceWithTheirProjectsProvider) {
  OpenOldFile(R"(
    CREATE TABLE tracker_config (project TEXT PRIMARY KEY, provider TEXT DEFAULT 'jira',
      base_url TEXT DEFAULT '', email TEXT DEFAULT '', token TEXT DEFAULT '',
      query TEXT DEFAULT '', label TEXT DEFAULT '', status_start TEXT DEFAULT '',
      status_done TEXT DEFAULT '');
    INSERT INTO tracker_config (project, provider, base_url) VALUES ('p1', 'linear', 'https://l');
    CREATE TABLE tracker_link (item_id TEXT PRIMARY KEY, project TEXT DEFAULT '',
      task TEXT DEFAULT '', last_status TEXT DEFAULT '');
    INSERT INTO tracker_link VALUES ('L-7', 'p1', 't1', 'blocked');
    INSERT INTO tracker_link VALUES ('9', 'p2', 't2', '');
    CREATE TABLE jira_link (issue_key TEXT PRIMARY KEY, project TEXT DEFAULT '',
      task TEXT DEFAULT '', last_status TEXT DEFAULT '');
    INSERT INTO jira_link VALUES ('X-1', 'p2', 't3', 'done');
  )");
  EXPECT_EQ(Links("p1"), (std::vector<std::string>{"p1|linear|L-7|t1|blocked"}));
  EXPECT_EQ(Links("p2"), (std::vector<std::string>{"p2|jira|9|t2|", "p2|jira|X-1|t3|done"}));
  EXPECT_TRUE(*s().ItemLinkExists("p1", "linear", "L-7"));

  // A later change of the project's tracker does not carry the old links over a second time.
  ASSERT_TRUE(s().SetTrackerConfig({"p1", "github", "https://g", "", "t", "", "", "", ""}));
  // Reopening runs start-up again after p1's tracker changed to github. The links keep linear and
  // are not copied again, so the new table still holds three rows.
  Reopen();
  EXPECT_EQ(Links("p1"), (std::vector<std::string>{"p1|linear|L-7|t1|blocked"}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tracker_item_link"), 3);
  // The carried-over rows are copied, not moved: the old table keeps all three of its rows.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tracker_link"), 3);  // the old table stays
}

}  // namespace
}  // namespace ludra::store::testing
