// Reports, forge settings and integration settings through the dispatcher against a fake
// coordinator: what each command prints and sends, and the checks that send nothing.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/timefmt.h"
#include "cli/app.h"
#include "cli/cli_fixture.h"
#include "cli/commands.h"
#include "net/http_client.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using fakes::FakeHttp;
using ludra::testing::TempHome;
using nlohmann::json;
using testing::Answer;
using Words = std::vector<std::string>;

// One command line; when method is empty nothing may reach the coordinator, otherwise the last
// request must have this method and target and, when body is not empty, this JSON body.
struct Row {
  // The full command line, top-level word included. Nothing is prefixed here.
  Words args;
  // Expected exit status of the dispatch.
  int status;
  std::string out;
  std::string err;
  // Left empty, the row also proves that the command sent no request at all.
  std::string method = "";
  std::string target = "";
  std::string body = "";
};

// No routes are registered by default. An unregistered route answers 404, which the first SignOn
// row depends on.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  // Each row gets its own Client and App. SCOPED_TRACE labels any failure with the row's words,
  // since all rows share one test.
  void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::PrintToString(row.args));
      // Requests from earlier rows stay in the fake, so the count before this row tells whether
      // this row sent anything.
      const size_t before = fake_.count();
      std::ostringstream out, err;
      Client client(fake_.url(), "tok");
      App app{std::stop_token(), client, out, err};
      EXPECT_EQ(Dispatch(app, Commands(), row.args), row.status);
      EXPECT_EQ(out.str(), row.out);
      EXPECT_EQ(err.str(), row.err);
      if (row.method.empty()) {
        EXPECT_EQ(fake_.count(), before);
        continue;
      }
      // ASSERT ensures last() is a request made by this row. Only the last request is checked, so
      // for a row that sends several, only the final one is pinned.
      ASSERT_GT(fake_.count(), before);
      EXPECT_EQ(fake_.last().method, row.method);
      EXPECT_EQ(fake_.last().target, row.target);
      if (!row.body.empty()) {
        // Both sides are parsed, so key order and spacing in the sent JSON do not matter.
        EXPECT_EQ(json::parse(fake_.last().body), json::parse(row.body));
      }
    }
  }

  TempHome home_;
  FakeHttp fake_;
};

// Fails for any command or subcommand in the table whose run function is still NotBuilt.
TEST_F(SettingsCommandsTest, EveryCommandIsBuilt) {
  for (const Command& c : Commands()) {
    EXPECT_NE(c.run, &NotBuilt) << c.word;
    for (const Subcommand& s : c.subs) EXPECT_NE(s.run, &NotBuilt) << c.word << " " << s.word;
  }
}

TEST_F(SettingsCommandsTest, ReportsAndForges) {
  fake_.on("POST", "/reports", Answer(200, R"({"id":"r1"})"));
  fake_.on("POST", "/reports/r1/status", Answer(200, "{}"));
  // r2 answers 400, so the test shows that a refused status change reaches the user as the
  // request's error.
  fake_.on("POST", "/reports/r2/status", Answer(400));
  // The title is 51 characters long. The listing shows its first 47 followed by one "…" character,
  // unlike the three dots used elsewhere.
  fake_.on("GET", "/reports",
           Answer(200, R"([{"id":"r1","kind":"bug","status":"open","reporter":"al",)"
                       R"("title":")" +
                           std::string(51, 'x') + R"("}])"));
  fake_.on("POST", "/integrations/forge", Answer(200, "{}"));
  // Show prints the provider, repo and server URL that the coordinator reports, not anything sent
  // by the client.
  fake_.on("GET", "/integrations/forge",
           Answer(200, R"({"configured":true,"project":"p","provider":"gitea","repo":"o/p",)"
                       R"("serverUrl":"https://g"})"));
  fake_.on("DELETE", "/integrations/forge", Answer(204));
  // configured false on the default route makes "forge default" print that none is set.
  fake_.on("GET", "/integrations/forge/default", Answer(200, R"({"configured":false})"));
  fake_.on("POST", "/integrations/forge/default", Answer(200, "{}"));
  fake_.on("GET", "/integrations/github", Answer(200, R"({"configured":false,"project":"p"})"));
  // Report flags may come before the title, which is the positional word. The filed body carries
  // every field, including empty ids and zero times. "later" is sent without a local check, and
  // the coordinator's 400 is what fails it. The reports filters go out sorted by key: kind,
  // project, status. Missing required flags for forge set, forge default set and github set fail
  // before any request. With no provider given, forge set names forgejo.
  RunRows({
      {{"report"},
       1,
       "",
       "ludra report: usage: ludra report <bug|feature> \"<title>\" [--body ...] | report status "
       "<id> <open|triaged|done|wontfix>\n"},
      {{"report", "idea"},
       1,
       "",
       "ludra report: unknown report subcommand \"idea\" (want bug|feature|status)\n"},
      {{"report", "feature", "--body", "b"},
       1,
       "",
       "ludra report: title required: ludra report feature \"<title>\" [--body ...]\n"},
      {{"report", "bug", "--body", "steps", "--project", "p", "it breaks"},
       0,
       "filed bug report r1\n",
       "",
       "POST",
       "/reports",
       R"({"id":"","kind":"bug","title":"it breaks","body":"steps","status":"","reporter":"",)"
       R"("project":"p","created":0,"updated":0,"ghUrl":""})"},
      {{"report", "status", "r1"},
       1,
       "",
       "ludra report: usage: ludra report status <id> <open|triaged|done|wontfix>\n"},
      {{"report", "status", "r1", "done"},
       0,
       "report r1 -> done\n",
       "",
       "POST",
       "/reports/r1/status",
       R"({"status":"done"})"},
      {{"report", "status", "r2", "later"},
       1,
       "",
       "ludra report: POST /reports/r2/status: unexpected status 400\n",
       "POST",
       "/reports/r2/status"},
      {{"reports"},
       0,
       "ID  KIND  STATUS  REPORTER  TITLE\nr1  bug   open    al        " + std::string(47, 'x') +
           "\u2026\n",
       "",
       "GET",
       "/reports"},
      {{"reports", "--kind", "bug", "--status", "open", "--project", "p"},
       0,
       "ID  KIND  STATUS  REPORTER  TITLE\nr1  bug   open    al        " + std::string(47, 'x') +
           "\u2026\n",
       "",
       "GET",
       "/reports?kind=bug&project=p&status=open"},
      {{"forge", "set", "--repo", "o/p"}, 1, "", "ludra forge: --repo and --token are required\n"},
      {{"forge", "set", "--repo", "o/p", "--token", "t", "--project", "p"},
       0,
       "forge integration set for project \"p\" -> forgejo o/p ()\n",
       "",
       "POST",
       "/integrations/forge"},
      {{"forge", "show", "--project", "p"},
       0,
       "project p: gitea o/p @ https://g\n",
       "",
       "GET",
       "/integrations/forge?project=p"},
      {{"forge", "rm", "--project", "p"},
       0,
       "removed forge integration for project \"p\"\n",
       "",
       "DELETE",
       "/integrations/forge?project=p"},
      {{"forge", "push"},
       1,
       "",
       "ludra forge: unknown forge subcommand \"push\" (want set|show)\n"},
      {{"forge", "default"},
       0,
       "no default forge configured\n",
       "",
       "GET",
       "/integrations/forge/default"},
      {{"forge", "default", "set", "--server", "https://g", "--owner", "o"},
       1,
       "",
       "ludra forge: --server, --owner and --token are required\n"},
      {{"forge", "default", "set", "--server", "https://g", "--owner", "o", "--token", "t"},
       0,
       "default forge set -> forgejo @ https://g (owner o)\n",
       "",
       "POST",
       "/integrations/forge/default"},
      {{"github", "show", "--project", "p"},
       0,
       "project p: no GitHub integration\n",
       "",
       "GET",
       "/integrations/github?project=p"},
      {{"github", "set", "--token", "t"}, 1, "", "ludra github: --repo and --token are required\n"},
  });
}

TEST_F(SettingsCommandsTest, NotifyAndTracker) {
  // One slack channel with an empty channel name and no token. Show prints "—" for both, and
  // "targets" prints the supported list from this same answer.
  fake_.on("GET", "/integrations/notify",
           Answer(200, R"({"project":"default","targets":[{"target":"slack","url":"https://h",)"
                       R"("channel":"","minSeverity":"warn","hasToken":false}],)"
                       R"("supported":["slack","teams","webhook"]})"));
  fake_.on("POST", "/integrations/notify", Answer(200, "{}"));
  fake_.on("DELETE", "/integrations/notify", Answer(204));
  // The results array ends with a bare 7. The output lists only the two objects, marking ok with ✓
  // and failed with ✗ followed by the error.
  fake_.on("POST", "/integrations/notify/test",
           Answer(200, R"({"sent":2,"results":[{"target":"slack","status":"ok"},)"
                       R"({"target":"teams","status":"failed","error":"503"},7]})"));
  // configured false makes tracker print the not-configured text and the hint for setting it up.
  fake_.on("GET", "/integrations/tracker",
           Answer(200, R"({"configured":false,"supported":["jira","linear"]})"));
  fake_.on("POST", "/integrations/tracker", Answer(200, "{}"));
  // Targets, show and test without --project all address project default. Even "targets --project
  // x" expects project=default in the query. notify set sends empty token, channel and recipients,
  // with minSeverity defaulting to "info". "rm" deletes every channel of the project.
  RunRows({
      {{"notify", "targets", "--project", "x"},
       0,
       "supported notify channels:\n  slack\n  teams\n  webhook\n",
       "",
       "GET",
       "/integrations/notify?project=default"},
      {{"notify"},
       0,
       "notify channels (default)\n  slack     url=https://h  channel=\u2014  min=warn  "
       "token=\u2014\n",
       "",
       "GET",
       "/integrations/notify?project=default"},
      {{"notify", "set", "--url", "https://h"},
       1,
       "",
       "ludra notify: --target and --url are required\n"},
      {{"notify", "set", "--target", "slack", "--url", "https://h", "--project", "p"},
       0,
       "notify channel set: project \"p\" \u2192 slack\n",
       "",
       "POST",
       "/integrations/notify",
       R"({"project":"p","target":"slack","url":"https://h","token":"","channel":"",)"
       R"("recipients":"","minSeverity":"info"})"},
      {{"notify", "test"},
       0,
       "sent test alert to 2 channel(s)\n  \u2713 slack\n  \u2717 teams \u2014 503\n",
       "",
       "POST",
       "/integrations/notify/test?project=default"},
      {{"notify", "rm", "--project", "p"},
       0,
       "removed all notify channels for project \"p\"\n",
       "",
       "DELETE",
       "/integrations/notify?project=p"},
      {{"notify", "mute"},
       1,
       "",
       "ludra notify: unknown notify subcommand \"mute\" (want targets|show|set|test|rm)\n"},
      {{"tracker"},
       0,
       "tracker: not configured for project \"default\"\n         configure with: ludra tracker "
       "set --provider <jira|linear> --base-url <url> --token <tok>\n",
       "",
       "GET",
       "/integrations/tracker?project=default"},
      {{"tracker", "set", "--provider", "jira", "--base-url", "https://j"},
       1,
       "",
       "ludra tracker: --provider, --base-url and --token are required\n"},
      {{"tracker", "set", "--provider", "jira", "--base-url", "https://j", "--token", "t"},
       0,
       "tracker configured: project \"default\" \u2192 jira (https://j)\n",
       "",
       "POST",
       "/integrations/tracker"},
      {{"tracker", "sync"},
       1,
       "",
       "ludra tracker: unknown tracker subcommand \"sync\" (want providers|show|set|rm)\n"},
  });
}

TEST_F(SettingsCommandsTest, SignOn) {
  // No sso route exists yet, so the fake's 404 shows that enable first reads the current
  // configuration and wraps that failure with "get sso: ".
  RunRows({
      {{"sso", "enable"},
       1,
       "",
       "ludra sso: get sso: GET /sso/config: unexpected status 404\n",
       "GET",
       "/sso/config"},
  });
  fake_.on("GET", "/sso/config", Answer(200, R"({"configured":false})"));
  fake_.on("GET", "/saml/config",
           Answer(200, R"({"configured":true,"enabled":false,"spEntityId":"sp","acsUrl":"a",)"
                       R"("idpMetadataUrl":"","hasIdpMetadataXml":true,"defaultRole":"user",)"
                       R"("allowIdpInitiated":true,"hasKeypair":true})"));
  fake_.on("POST", "/sso/config", Answer(200, "{}"));
  fake_.on("POST", "/saml/config", Answer(200, "{}"));
  // A pasted IdP document for the later "saml set --idp-metadata-file" row.
  ASSERT_TRUE(fs::write_file(home_.file("idp.xml"), "<md/>", 0644));
  // Enable with configured false stops after the GET, since the last request is still the GET. sso
  // set without --enabled posts enabled false, an empty secret and role "user". The nope.xml row
  // gives no other flags, yet fails on reading the file, so the file is read before the required
  // flags are checked. saml show prints "(pasted XML)" for hasIdpMetadataXml and "generated" for
  // hasKeypair.
  RunRows({
      {{"sso"},
       0,
       "sso: not configured\n     set it: ludra sso set --issuer <url> --client-id <id> "
       "--client-secret <s> --redirect-url <url> --enabled\n",
       "",
       "GET",
       "/sso/config"},
      {{"sso", "enable"},
       1,
       "",
       "ludra sso: sso is not configured yet; run `ludra sso set` first\n",
       "GET",
       "/sso/config"},
      {{"sso", "set", "--issuer", "https://i", "--client-id", "c"},
       1,
       "",
       "ludra sso: --issuer, --client-id and --redirect-url are required\n"},
      {{"sso", "set", "--issuer", "https://i", "--client-id", "c", "--redirect-url", "https://r"},
       0,
       "sso configured (issuer https://i, enabled=false)\n",
       "",
       "POST",
       "/sso/config",
       R"({"issuer":"https://i","clientId":"c","clientSecret":"","redirectUrl":"https://r",)"
       R"("defaultRole":"user","defaultProject":"","enabled":false})"},
      {{"saml"},
       0,
       "saml (disabled)\n  sp entity id:   sp\n  acs url:        a\n  idp metadata:   (pasted "
       "XML)\n  sp keypair:     generated\n  idp-initiated:  true\n  default role:   user\n"
       "  default proj:   \u2014\n  metadata for IdP: <coordinator>/saml/metadata\n",
       "",
       "GET",
       "/saml/config"},
      {{"saml", "enable"},
       0,
       "saml enabled\n",
       "",
       "POST",
       "/saml/config",
       R"({"spEntityId":"sp","acsUrl":"a","idpMetadataUrl":"","idpMetadataXml":"","spCert":"",)"
       R"("spKey":"","defaultRole":"user","defaultProject":"","allowIdpInitiated":true,)"
       R"("enabled":true})"},
      {{"saml", "set", "--idp-metadata-file", home_.file("nope.xml")},
       1,
       "",
       "ludra saml: read idp metadata file: open " + home_.file("nope.xml") +
           ": no such file or directory\n"},
      {{"saml", "set", "--sp-entity-id", "sp"},
       1,
       "",
       "ludra saml: --sp-entity-id and --acs-url are required\n"},
      {{"saml", "set", "--sp-entity-id", "sp", "--acs-url", "a"},
       1,
       "",
       "ludra saml: provide --idp-metadata-url or --idp-metadata-file\n"},
      {{"saml", "set", "--sp-entity-id", "sp", "--acs-url", "a", "--idp-metadata-file",
        home_.file("idp.xml"), "--enabled"},
       0,
       "saml configured (sp sp, enabled=true)\nhand your IdP the SP metadata at: "
       "<coordinator>/saml/metadata\n",
       "",
       "POST",
       "/saml/config"},
      {{"saml", "rotate"},
       1,
       "",
       "ludra saml: unknown saml subcommand \"rotate\" (want show|set|enable|disable)\n"},
  });
  // The "saml rotate" row sent nothing, so the last request is still the successful saml set. That
  // POST carries the file's text.
  EXPECT_EQ(json::parse(fake_.last().body)["idpMetadataXml"], "<md/>");
}

// A toggle changes the flag only: with an address and a pasted document both stored, neither is
// sent back (the coordinator keeps a pair an update leaves empty; the document is never shown).
TEST_F(SettingsCommandsTest, SamlTogglesSendBackNoMetadata) {
  // The stored role, project and allowIdpInitiated differ from the SignOn test, so the toggles
  // must echo them.
  fake_.on("GET", "/saml/config",
           Answer(200, R"({"configured":true,"enabled":true,"spEntityId":"sp","acsUrl":"a",)"
                       R"("idpMetadataUrl":"https://idp.test/md","hasIdpMetadataXml":true,)"
                       R"("defaultRole":"admin","defaultProject":"p","allowIdpInitiated":true,)"
                       R"("hasKeypair":true})"));
  fake_.on("POST", "/saml/config", Answer(200, "{}"));
  // The expected output appends "d" to the word, giving "saml disabled" and "saml enabled". The
  // sent enabled flag follows the word.
  for (const char* word : {"disable", "enable"}) {
    RunRows({{{"saml", word},
              0,
              std::string("saml ") + word + "d\n",
              "",
              "POST",
              "/saml/config",
              R"({"spEntityId":"sp","acsUrl":"a","idpMetadataUrl":"","idpMetadataXml":"",)"
              R"("spCert":"","spKey":"","defaultRole":"admin","defaultProject":"p",)"
              R"("allowIdpInitiated":true,"enabled":)" +
                  std::string(word == std::string("enable") ? "true" : "false") + "}"}});
  }
}

}  // namespace
}  // namespace ludra::cli

namespace ludra::cli {
namespace {

TEST_F(SettingsCommandsTest, DiagnosticsListAndExport) {
  // Times show in the machine's zone.
  auto at = [](int64_t ts, const char* layout) {
    std::tm tm = timefmt::local_tm(ts);
    // 32 bytes is enough for the longest layout used, "%Y-%m-%d %H:%M:%S", which is 19 characters.
    char buf[32];
    std::strftime(buf, sizeof buf, layout, &tm);
    return std::string(buf);
  };
  // A 60-character detail is shown whole. A 61-character one becomes 57 characters plus "...", 60
  // in all.
  const std::string detail60(60, 'd'), detail61(61, 'e');
  fake_.on("GET", "/diag",
           Answer(200, R"([{"ts":86400,"level":"warn","event":"stage.fail","taskId":"12345678",)"
                       R"("taskType":"execute","project":"p","worker":"w1","model":"m",)"
                       R"("stage":"review","durMs":1500,"tokensIn":10,"tokensOut":20,)"
                       R"("errClass":"timeout","detail":")" +
                           detail60 +
                           R"("},)"
                           R"({"ts":90061,"level":"info","event":"e","taskId":"123456789",)"
                           R"("detail":")" +
                           detail61 + R"("}])"));
  // The task column holds 8 characters: "12345678" fits, and the 9-character "123456789" becomes
  // "12345...". Fields missing from the second entry leave their columns blank.
  const std::string listing =
      "TIME            LEVEL  EVENT       TASK      WORKER  STAGE   DETAIL\n" +
      at(86400, "%m-%d %H:%M:%S") + "  warn   stage.fail  12345678  w1      review  " + detail60 +
      "\n" + at(90061, "%m-%d %H:%M:%S") + "  info   e           12345...                  " +
      std::string(57, 'e') + "...\n";
  // --limit 0 leaves limit out of the query. "diag" and "diag list" print the same listing, and
  // query keys go out sorted: limit before task.
  RunRows({
      {{"diag", "--level", "warn", "--limit", "0"}, 0, listing, "", "GET", "/diag?level=warn"},
      {{"diag", "list", "--task", "t1", "--limit", "5"},
       0,
       listing,
       "",
       "GET",
       "/diag?limit=5&task=t1"},
  });

  const std::string out = home_.file("out");
  ASSERT_TRUE(fs::make_dirs(out, 0755));
  // The export file is named with today's local date in the given --out folder, and the message
  // counts the two entries.
  RunRows({
      {{"diag", "export", "--out", out, "--limit", "7"},
       0,
       "wrote 2 diagnostics to " + out + "/ludra-diag-" + at(std::time(nullptr), "%Y-%m-%d") +
           ".log\n",
       "",
       "GET",
       "/diag?limit=7"},
  });
  // Exactly one file means only the log was written there.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out)) names.push_back(e.path().string());
  ASSERT_EQ(names.size(), 1u);
  auto text = fs::read_file(names[0]);
  ASSERT_TRUE(text);
  // The first line carries the export time and is checked only by its prefix, so the rest is
  // compared exactly.
  const std::string body = text->substr(text->find('\n') + 1);
  EXPECT_TRUE(text->starts_with("LudraVarn diagnostic log \u2014 exported ")) << *text;
  // In the export, the level is padded inside brackets and the event to a fixed width. The task id
  // and detail are not shortened, and missing fields print as "key=" with dur=0ms and tok=0/0. An
  // empty error class leaves two spaces before the detail.
  EXPECT_EQ(body,
            "Metadata only: no task content, prompts, diffs, or file data \u2014 safe to share "
            "for support.\n2 entries (newest first).\n\n" +
                at(86400, "%Y-%m-%d %H:%M:%S") +
                " [warn ] stage.fail       task=12345678 type=execute proj=p "
                "worker=w1 model=m stage=review dur=1500ms tok=10/20 timeout " +
                detail60 + "\n" + at(90061, "%Y-%m-%d %H:%M:%S") +
                " [info ] e                task=123456789 type= proj= worker= "
                "model= stage= dur=0ms tok=0/0  " +
                detail61 + "\n");

  // Without --out, and with neither Desktop nor Documents, the home folder takes it.
  EXPECT_EQ(DiagExportDir(), home_.path());
  ASSERT_TRUE(fs::make_dirs(home_.file("Documents"), 0755));
  // An existing Documents folder under home is chosen over the home folder itself.
  EXPECT_EQ(DiagExportDir(), home_.file("Documents"));
}

}  // namespace
}  // namespace ludra::cli
