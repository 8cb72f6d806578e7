// The real `ludra` program against the real coordinator with authentication on: each command's
// output and errors, as a golden table per group of commands. Ids and ages vary, so a row's
// expected output is a regular expression over the whole text.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "e2e/auth_coordinator.h"
#include "e2e/coordinator_process.h"
#include "e2e/ludra_client.h"
#include "net/http_client.h"
#include "support/temp_dir.h"

namespace ludra::e2e {
namespace {

// The coordinator and CLI binaries come in as build-time paths. Each test starts its own
// coordinator from kCoordinator in SetUp, and every table row runs kLudra once.
const std::string kCoordinator = LUDRA_COORDINATOR_BIN;
const std::string kLudra = LUDRA_CLI_BIN;

// One command line and what it must give: the exit status and the whole standard output and
// standard error as regular expressions.
struct Row {
  // Each argument is passed through Fill before the run, so it may hold "{n}" marks that stand for
  // ids captured by earlier rows.
  std::vector<std::string> args;
  // Compared exactly with the program's exit status. Some rows expect 1 yet still have a stdout
  // pattern, because a command can print partial success before it fails.
  int status;
  // Checked with std::regex_match, so it must cover the whole standard output. That is why
  // patterns end in ".*\n" rather than stopping early. Its capture groups become the next "{n}"
  // values.
  std::string out;
  // An empty pattern matches only empty text, so a row that leaves err out requires the command to
  // write nothing to standard error.
  std::string err = "";
};

// Each test gets a fresh temporary folder, a coordinator with authentication on, and a single
// admin token named alice. captured_ starts empty, so "{n}" numbering restarts in every test and
// runs across all of its RunTable calls.
class CliCommandsE2ETest : public ::testing::Test {
 protected:
  // HTTP is initialised before anything talks to the coordinator. The client's home folder is
  // created before any command runs, and the database is made with the token before the
  // coordinator starts on it.
  void SetUp() override {
    net::global_init();
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ + "/client-home");
    std::vector<std::string> secrets;
    coord_ = StartWithTokens(kCoordinator, dir_, {{"alice", "admin"}}, secrets);
    // ASSERT_NE ends SetUp here when the start failed. This keeps secrets[0] from being read when
    // the database step failed and secrets was left empty.
    ASSERT_NE(coord_, nullptr);
    admin_ = secrets[0];
  }

  // Every call uses client-home as the client's home, the coordinator's URL and alice's secret. It
  // passes dir_ as the last argument, which the tables rely on: relative paths such as in.txt and
  // out/copy.txt are later read back under dir_.
  Ran Ludra(std::vector<std::string> args, const std::string& stdin_data = "") {
    return RunLudra(kLudra, std::move(args), dir_ + "/client-home", coord_->base_url(), admin_,
                    stdin_data, dir_);
  }

  // Runs the rows in order; "{0}", "{1}"... in a row's arguments are replaced by the captures of
  // the previous rows' output patterns, numbered in the order they were made.
  // "{0}", "{1}"... replaced by the captures of the earlier rows, numbered in the order they
  // were made (each row's standard output groups, then its standard error groups).
  std::string Fill(std::string text) const {
    // Marks are filled in index order. Each search restarts at the front of the text, so every
    // occurrence is replaced. Example: with captured_ = {"a1", "b2"}, "rm {1} {0}" becomes "rm b2
    // a1". The closing brace keeps "{1}" from matching inside "{10}". The captured values here are
    // hex ids, so they read literally when inserted into a regular expression.
    for (size_t i = 0; i < captured_.size(); ++i) {
      const std::string mark = "{" + std::to_string(i) + "}";
      for (size_t at; (at = text.find(mark)) != std::string::npos;) {
        text.replace(at, mark.size(), captured_[i]);
      }
    }
    return text;
  }

  // Each row is filled, run, checked for status, stdout and stderr, and then mined for captures,
  // strictly in table order. A later row may only refer to ids from earlier rows.
  void RunTable(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::vector<std::string> args;
      std::string line;
      for (const std::string& a : row.args) {
        args.push_back(Fill(a));
        // The filled command line is kept only for the trace message, so a failure shows the
        // actual arguments rather than the "{n}" template.
        line += " " + args.back();
      }
      Ran r = Ludra(args);
      // The trace is set before the expectations so that every failure below names the command
      // line that produced it.
      SCOPED_TRACE("ludra" + line);
      EXPECT_EQ(r.status, row.status) << r.out << r.err;
      std::smatch out, err;
      // std::regex uses ECMAScript syntax by default, where "." does not match a newline. A ".*"
      // in a pattern therefore stays within one line of output.
      EXPECT_TRUE(std::regex_match(r.out, out, std::regex(Fill(row.out)))) << "stdout:\n"
                                                                           << r.out << "pattern:\n"
                                                                           << Fill(row.out);
      EXPECT_TRUE(std::regex_match(r.err, err, std::regex(Fill(row.err)))) << "stderr:\n" << r.err;
      // Group 0 is the whole match and is skipped. Stdout groups are pushed before stderr groups,
      // which is how the render row yields the task id and then the stored file's id. When a match
      // fails the results are empty, so that row adds no captures and every later number shifts
      // down.
      for (size_t i = 1; i < out.size(); ++i) captured_.push_back(out[i].str());
      for (size_t i = 1; i < err.size(); ++i) captured_.push_back(err[i].str());
    }
  }

  // coord_ is declared after tmp_, so it is destroyed first when the test object goes away, while
  // the folder holding the database still exists.
  testing::TempDir tmp_{"ludra-cli-e2e"};
  std::string dir_;
  std::string admin_;
  std::unique_ptr<CoordinatorProcess> coord_;
  // Grows through a whole test. Index i is what "{i}" stands for, and the checks after a table may
  // read it directly, as captured_[2] is below.
  std::vector<std::string> captured_;
};

// {0} is the worker id from the first registration. Registering the same name again must print
// that same id. {1} is the id of the message sent to all. The first two rows run before any
// session exists. The caps "a,,b" come back verbatim in the sessions listing.
TEST_F(CliCommandsE2ETest, SessionsAndMessages) {
  RunTable({
      {{"session", "heartbeat"},
       1,
       "",
       "ludra session: no session registered; run `ludra session register` first\n"},
      {{"inbox"}, 1, "", "ludra inbox: no session registered.*\n"},
      {{"session", "register", "--name", "lead1", "--role", "lead", "--host", "h1", "--caps",
        "a,,b", "--meta", "role=reviewer,x"},
       0,
       "registered session lead1 as worker ([0-9a-f]+)\n"},
      // The same name again is the same worker.
      {{"session", "register", "--name", "lead1", "--role", "reviewer", "--host", "h1", "--caps",
        "a,,b"},
       0,
       "registered session lead1 as worker {0}\n"},
      {{"session", "heartbeat"}, 0, "ok\n"},
      {{"sessions", "extra"},
       0,
       "NAME   ROLE      HOST  STATUS  LAST-SEEN +CAPS\n"
       "lead1  reviewer  h1    idle    (?:\\d+s ago|just now) +a,,b\n"},
      {{"msg", "send", "all"},
       1,
       "",
       "ludra msg: usage: ludra msg send <to> \"<body>\" \\[--kind task\\]\n"},
      {{"msg", "send", "all", "hi", "--kind"}, 1, "", "ludra msg: missing value for --kind\n"},
      {{"msg", "send", "--kind", "task", "all", "hello there"},
       0,
       "sent to all \\(id ([0-9a-f]+)\\)\n"},
      {{"inbox", "-all"},
       0,
       "ID +FROM   TO   KIND  ACK  WHEN +BODY\n"
       "{1}  lead1  all  task       (?:\\d+s ago|just now)  hello there\n"},
      {{"msg", "ack", "{1}", "more"}, 0, "acked {1}\n"},
      {{"inbox"}, 0, "\\(no messages\\)\n"},
      {{"inbox", "--all"}, 0, "ID.*\n{1}  lead1  all  task  \u2713 .*hello there\n"},
      {{"msg", "ack", "nosuch"},
       1,
       "",
       "ludra msg: POST /messages/nosuch/ack: unexpected status 404\n"},
      {{"msg", "ack"}, 1, "", "ludra msg: usage: ludra msg ack <id>\n"},
  });
}

// protocol.md holds "be kind\n", which is 8 bytes and matches "(8 bytes)". In the first successful
// claim "--note=x" is taken as a second path, hence "2 path(s)" and the "src/a,--note=x" column.
// {1} and {2} are the two claims; the second is released and then gives 404 on a repeat.
TEST_F(CliCommandsE2ETest, Coordination) {
  std::filesystem::create_directories(dir_ + "/p");
  ASSERT_TRUE(fs::write_file(dir_ + "/p/protocol.md", "be kind\n", 0644));
  RunTable({
      {{"claim", "src/a"}, 1, "", "ludra claim: no session registered.*\n"},
      {{"session", "register", "--name", "s1"}, 0, "registered session s1 as worker ([0-9a-f]+)\n"},
      {{"claim", "src/a", "--note"}, 1, "", "ludra claim: missing value for --note\n"},
      {{"claim", "--note", "n"}, 1, "", "ludra claim: at least one path is required\n"},
      {{"claim", "src/a", "--note=x", "--branch", "b1", "--note", "fixing"},
       0,
       "claimed 2 path\\(s\\) in default \\(id ([0-9a-f]+)\\)\n"},
      // A path held by this session's own claim gives no warning.
      {{"claim", "src/a"}, 0, "claimed 1 path\\(s\\) in default \\(id ([0-9a-f]+)\\)\n"},
      {{"claims", "-all"},
       0,
       "ID +WORKER +PATHS +BRANCH  NOTE\n"
       "{1}  {0}  src/a,--note=x  b1      fixing\n"
       "{2}  {0}  src/a +\n"},
      {{"unclaim", "{2}"}, 0, "released {2}\n"},
      {{"unclaim", "{2}"},
       1,
       "",
       "ludra unclaim: DELETE /claims/{2}\\?worker={0}: unexpected status 404\n"},
      {{"unclaim"}, 1, "", "ludra unclaim: usage: ludra unclaim <id>\n"},
      {{"facts"}, 0, "\\(no facts\\)\n"},
      {{"fact", "set", "zeta", "last word", "ignored"}, 0, "set zeta\n"},
      {{"fact", "set", "alpha", "1"}, 0, "set alpha\n"},
      {{"fact", "get", "zeta"}, 0, "last word\n"},
      {{"fact", "get", "nope"},
       1,
       "",
       "ludra fact: get fact: GET /facts\\?key=nope&project=default: unexpected status 404\n"},
      {{"fact", "set", "k"}, 1, "", "ludra fact: usage: ludra fact set <key> <value>\n"},
      {{"facts"},
       0,
       "KEY    VALUE      UPDATED\nalpha  1          (?:\\d+s ago|just now)\n"
       "zeta   last word  (?:\\d+s ago|just now)\n"},
      {{"jobs"}, 0, "\\(no jobs\\)\n"},
      {{"job", "set", "--host", "h"}, 1, "", "ludra job: --name is required\n"},
      {{"job", "set", "--name", "nightly", "--host", "h1", "--schedule", "@daily", "--recipe",
        "make", "--status", "running"},
       0,
       "set job nightly\n"},
      {{"jobs", "--host", "h1"},
       0,
       "NAME     HOST  SCHEDULE  STATUS   UPDATED +RECIPE\n"
       "nightly  h1    @daily    running  (?:\\d+s ago|just now) +make\n"},
      {{"jobs", "--host", "other"}, 0, "\\(no jobs\\)\n"},
      {{"job", "rm", "nightly"}, 0, "removed job nightly\n"},
      {{"job", "rm", "nightly"}, 1, "", "ludra job: DELETE /jobs/nightly: unexpected status 404\n"},
      {{"protocol"},
       0,
       "\\(no protocol set for project \"default\" \u2014 set one with: ludra protocol set "
       "<file>\\)\n"},
      {{"protocol", "set", "p/protocol.md"},
       0,
       "protocol set for project \"default\" \\(8 bytes\\)\n"},
      {{"protocol", "show"}, 0, "be kind\n\n"},
      {{"protocol", "set", "p/missing"}, 1, "", "ludra protocol: read protocol: .*\n"},
      {{"project", "use", "zz"}, 0, "now on project zz\n"},
      {{"projects"}, 0, "(?:  \\S+\n)*\\* zz\n"},
      {{"facts"}, 0, "\\(no facts\\)\n"},
      {{"backup"}, 0, "backup written: .+\n"},
  });
}

// {0} is the id of the r1 runner token, revoked later in the table. The account disabled as BOB is
// listed as bob, so names are matched regardless of case. "short" has fewer than 8 characters and
// is refused by the server with 400.
TEST_F(CliCommandsE2ETest, Administration) {
  RunTable({
      {{"token"}, 1, "", "ludra token: usage: ludra token <create\\|ls\\|revoke> ...\n"},
      {{"token", "mint"},
       1,
       "",
       "ludra token: unknown token subcommand \"mint\" \\(want create\\|ls\\|revoke\\)\n"},
      {{"token", "create", "--name", "r1", "--role", "runner"},
       0,
       "id:     ([0-9a-f]+)\nrole:   runner\nsecret: \\S+\n\nStore the secret now \u2014 it is "
       "not shown again.\n"},
      {{"token", "ls"},
       0,
       "ID +NAME   ROLE    PROJECT  REVOKED\n\\S+ +alice  admin   \\*        false\n"
       "{0}  r1     runner  \\*        false\n"},
      {{"token", "revoke", "{0}"}, 0, "revoked {0}\n"},
      {{"token", "revoke", "nosuch"},
       1,
       "",
       "ludra token: DELETE /tokens/nosuch: unexpected status 404\n"},
      {{"account"}, 0, "\\(no accounts\\)\n"},
      {{"account", "create", "bob"},
       1,
       "",
       "ludra account: --password is required \\(min 8 chars\\)\n"},
      {{"account", "create", "bob", "extra", "--password", "pw123456"},
       1,
       "",
       "ludra account: usage: ludra account create <username> .*\n"},
      {{"account", "create", "--password", "pw123456", "--name", "Bob B", "bob"},
       0,
       "created account bob \\(role user\\)\n"},
      {{"account", "create", "carol", "--password", "short"},
       1,
       "",
       "ludra account: create account: POST /accounts: unexpected status 400\n"},
      {{"account", "disable", "BOB"}, 0, "disabled BOB\n"},
      {{"account", "ls"}, 0, "  bob                  user    disabled Bob B\n"},
      {{"account", "role", "bob", "admin", "x"},
       1,
       "",
       "ludra account: usage: ludra account role <username> <user\\|runner\\|admin>\n"},
      {{"account", "role", "bob", "admin"}, 0, "bob is now admin\n"},
      {{"account", "enable", "nobody"}, 1, "", "ludra account: no account \"nobody\"\n"},
      {{"account", "rm", "bob"}, 0, "permanently deleted bob\n"},
      {{"account", "frob"}, 1, "", "ludra account: usage: ludra account <create .*\n"},
      {{"audit", "verify"}, 0, "audit chain intact \u2014 \\d+ entries verified\n"},
      {{"audit", "--limit", "2"},
       0,
       "  \\d\\d\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  alice            \\S+ +\\S+ +-> \\d+\n"
       "  \\d\\d\\d\\d-.* -> \\d+\n"},
      {{"cost"}, 0, "frontier avoided: \\$0\\.0000\nfrontier spent:   \\$0\\.0000\n"},
  });
}

// {0} is the endpoint id. Removing it twice in one command prints the first success to stdout and
// the 404 to stderr, with exit status 1. {1} and {2} are zed and amy. amy is listed first although
// registered second.
TEST_F(CliCommandsE2ETest, EndpointsAndWorkers) {
  RunTable({
      {{"endpoint", "add", "--provider", "openai"},
       1,
       "",
       "ludra endpoint: usage: ludra endpoint add --provider <p> --model <m> .*\n"},
      {{"endpoint", "add", "--provider", "openai", "--model", "gpt-4o", "--cost-out", "1.5"},
       0,
       "registered openai/gpt-4o on  \\(id ([0-9a-f]+)\\)\n"},
      {{"endpoints"},
       0,
       "ID +PROVIDER  MODEL   TIER  \\$OUT    AVAIL\n{0}  openai    gpt-4o  5     1\\.5000  "
       "true\n"},
      {{"endpoint", "add-ollama", "--url", "http://127.0.0.1:1"},
       1,
       "",
       "ludra endpoint: detect ollama models: reach ollama at http://127.0.0.1:1: .*\n"},
      {{"endpoint", "rm", "{0}", "{0}"},
       1,
       "removed endpoint {0}\n",
       "ludra endpoint: remove endpoint {0}: DELETE /endpoints/{0}: unexpected status 404\n"},
      {{"endpoint", "rm"}, 1, "", "ludra endpoint: usage: ludra endpoint rm <id>\n"},
      {{"session", "register", "--name", "zed", "--caps", "x,y"},
       0,
       "registered session zed as worker ([0-9a-f]+)\n"},
      {{"session", "register", "--name", "amy"},
       0,
       "registered session amy as worker ([0-9a-f]+)\n"},
      {{"workers"}, 0, "ID +NAME  STATUS  CAPS\n{2}  amy   idle +\n{1}  zed   idle    x, y\n"},
      {{"workers", "rm", "{1}"}, 0, "removed worker {1}\n"},
      {{"workers", "rm", "{1}"},
       1,
       "",
       "ludra workers: remove worker {1}: DELETE /workers/{1}: unexpected status 404\n"},
  });
}

// Only explicitly given flags change a setting. The budget keeps the default alert of 80%. The
// landers list " alice, ,bob " is trimmed and its empty item dropped, giving [alice bob].
// "frontier auto ignored" shows an extra argument is not an error.
TEST_F(CliCommandsE2ETest, Governance) {
  RunTable({
      {{"budget"},
       0,
       "budget: none set for project \"default\"\n        set one: ludra budget set --limit "
       "<usd> \\[--alert-pct 80\\] \\[--hard-stop\\]\n"},
      {{"budget", "--project", "x"},
       1,
       "",
       "ludra budget: unknown budget subcommand \"--project\" \\(want show\\|set\\|rm\\)\n"},
      {{"budget", "set", "--limit", "0"}, 1, "", "ludra budget: --limit must be > 0\n"},
      {{"budget", "set", "--limit", "12.5", "--hard-stop", "--project", "p1"},
       0,
       "budget set: project \"p1\" \u2192 \\$12\\.50/mo \\(alert 80%, hard-stop=true\\)\n"},
      {{"budget", "show", "--project", "p1"},
       0,
       "budget \\(p1\\)\n  monthly limit: \\$12\\.50\n  spent MTD:     \\$0\\.00  \\(0% used\\)\n"
       "  alert at:      80%\n  enforcement:   HARD-STOP at limit\n"},
      {{"budget", "rm", "--project", "p1"}, 0, "budget removed for project \"p1\"\n"},
      {{"policy", "show"},
       0,
       "policy \\(default\\)\n  data egress: standard \\(frontier permitted\\)\n"},
      {{"policy", "set", "--project", "p1"}, 0, "policy set: project \"p1\" local-only=true\n"},
      {{"policy", "show", "--project", "p1"},
       0,
       "policy \\(p1\\)\n  data egress: LOCAL-ONLY \\(frontier/cloud blocked\\)\n"},
      {{"policy", "set", "--project", "p1", "--local-only=false"},
       0,
       "policy set: project \"p1\" local-only=false\n"},
      {{"policy", "rm", "--project", "p1"}, 0, "policy removed for project \"p1\"\n"},
      {{"land-policy"},
       0,
       "land-policy: none for project \"default\" \\(default: 1 approver, any admin may land\\)\n"},
      {{"land-policy", "set", "--landers", " alice, ,bob ", "--min-approvers", "2"},
       0,
       "land-policy set: project \"default\" \u2192 2 approver\\(s\\), landers=\\[alice bob\\]\n"},
      {{"land-policy", "show"},
       0,
       "land-policy \\(default\\)\n  min approvers: 2\n  may land:      alice, bob\n"},
      {{"land-policy", "rm"}, 0, "land-policy removed for project \"default\"\n"},
      {{"land-policy", "grant"},
       1,
       "",
       "ludra land-policy: unknown land-policy subcommand \"grant\" \\(want show\\|set\\|rm\\)\n"},
      {{"frontier", "auto", "ignored"},
       0,
       "frontier: auto\n          auto \u2014 frontier tasks dispatch only when queued \\(idle = "
       "no spend\\)\n"},
      {{"frontier"}, 0, "frontier: auto\n.*\n"},
      {{"frontier", "off"},
       0,
       "frontier: off\n          paused \u2014 no frontier \\(paid\\) tasks are dispatched\n"},
      {{"frontier", "max"},
       1,
       "",
       "ludra frontier: unknown frontier subcommand \"max\" \\(want status\\|off\\|on\\|auto\\)\n"},
  });
}

// The providers row only requires jira somewhere in the list, surrounded by any number of other
// one-word lines. An unknown provider is refused by the server with 400 rather than by the client.
TEST_F(CliCommandsE2ETest, Tracker) {
  RunTable({
      {{"tracker", "providers", "--project", "x"},
       0,
       "supported tracker providers:\n(?:  \\S+\n)*  jira\n(?:  \\S+\n)*"},
      {{"tracker"},
       0,
       "tracker: not configured for project \"default\"\n         configure with: ludra tracker "
       "set --provider <[a-z|]*\\|jira\\|[a-z|]*> --base-url <url> --token <tok>\n"},
      {{"tracker", "set", "--provider", "nope", "--base-url", "https://x", "--token", "t"},
       1,
       "",
       "ludra tracker: set tracker: POST /integrations/tracker: unexpected status 400\n"},
      {{"tracker", "set", "--provider", "jira", "--base-url", "https://acme.atlassian.net",
        "--token", "t", "--query", "project = X", "--label", "ludra", "--project", "p1"},
       0,
       "tracker configured: project \"p1\" \u2192 jira \\(https://acme.atlassian.net\\)\n"},
      {{"tracker", "show", "--project", "p1"},
       0,
       "tracker \\(p1\\)\n  provider:    jira\n  baseUrl:     https://acme.atlassian.net\n"
       "  email:       \n  query:       project = X\n  label:       ludra\n  statusStart: \n"
       "  statusDone:  \n  token:       \\(set, encrypted at rest \u2014 not shown\\)\n"},
      {{"tracker", "rm", "--project", "p1"}, 0, "tracker removed for project \"p1\"\n"},
      {{"tracker", "show", "--project", "p1"},
       0,
       "tracker: not configured for project \"p1\"\n.*\n"},
  });
}

// {0} is the bug report's id; "later" is not an accepted status. A forge set without --provider
// becomes forgejo. After the project's forge is removed, show falls back to the default forge and
// maps the project to acme/default. The notify test posts to a closed port, so it reports ✗ yet
// exits 0.
TEST_F(CliCommandsE2ETest, ReportsForgesNotificationsSignOnAndScores) {
  RunTable({
      {{"report", "feature", "--body", "b"},
       1,
       "",
       "ludra report: title required: ludra report feature \"<title>\" \\[--body \\.\\.\\.\\]\n"},
      {{"report", "bug", "it breaks", "--body", "steps"}, 0, "filed bug report ([0-9a-f]+)\n"},
      {{"reports"}, 0, "ID +KIND +STATUS +REPORTER +TITLE\n{0} +bug +open +alice +it breaks\n"},
      {{"report", "status", "{0}", "triaged"}, 0, "report {0} -> triaged\n"},
      {{"report", "status", "{0}", "later"},
       1,
       "",
       "ludra report: POST /reports/{0}/status: unexpected status 400\n"},
      {{"reports", "--status", "open"}, 0, "ID +KIND +STATUS +REPORTER +TITLE\n"},
      {{"reports", "--status", "triaged", "--kind", "bug"},
       0,
       "ID +KIND +STATUS +REPORTER +TITLE\n{0} +bug +triaged +alice +it breaks\n"},
      {{"forge", "default"}, 0, "no default forge configured\n"},
      {{"forge", "set", "--provider", "nope", "--repo", "o/p", "--token", "t", "--server",
        "https://forge.example"},
       1,
       "",
       "ludra forge: POST /integrations/forge: unexpected status 400\n"},
      {{"forge", "set", "--repo", "o/p", "--token", "t", "--server", "https://forge.example"},
       0,
       "forge integration set for project \"default\" -> forgejo o/p "
       "\\(https://forge.example\\)\n"},
      {{"forge", "show"}, 0, "project default: forgejo o/p @ https://forge.example\n"},
      {{"github", "show"}, 0, "project default: repo o/p\n"},
      {{"forge", "default", "set", "--server", "https://forge.example", "--owner", "acme",
        "--token", "t"},
       0,
       "default forge set -> forgejo @ https://forge.example \\(owner acme\\)\n"},
      {{"forge", "default", "show"},
       0,
       "default forge: forgejo @ https://forge.example \\(owner acme\\) \u2014 new projects map to "
       "acme/<project>\n"},
      {{"forge", "rm"}, 0, "removed forge integration for project \"default\"\n"},
      {{"forge", "show"}, 0, "project default: forgejo acme/default @ https://forge.example\n"},
      {{"notify", "targets"}, 0, "supported notify channels:\n(?:  \\S+\n)+"},
      {{"notify"},
       0,
       "notify: no channels for project \"default\"\n        add one: ludra notify set --target "
       "<\\S+> --url <webhook-url>\n"},
      {{"notify", "set", "--target", "pager", "--url", "https://h.example/x"},
       1,
       "",
       "ludra notify: set notify: POST /integrations/notify: unexpected status 400\n"},
      {{"notify", "set", "--target", "webhook", "--url", "http://127.0.0.1:1/hook", "--token", "s"},
       0,
       "notify channel set: project \"default\" \u2192 webhook\n"},
      {{"notify", "show"},
       0,
       "notify channels \\(default\\)\n  webhook   url=http://127.0.0.1:1\\S*  channel=\u2014  "
       "min=info  token=set\n"},
      {{"notify", "test"}, 0, "sent test alert to 1 channel\\(s\\)\n  \u2717 webhook \u2014 .+\n"},
      {{"notify", "rm", "--target", "webhook"},
       0,
       "removed notify channel \"webhook\" for project \"default\"\n"},
      {{"sso"}, 0, "sso: not configured\n     set it: ludra sso set .*\n"},
      {{"sso", "enable"},
       1,
       "",
       "ludra sso: sso is not configured yet; run `ludra sso set` first\n"},
      {{"sso", "set", "--issuer", "https://idp.example", "--client-id", "c", "--redirect-url",
        "https://c.example/sso/callback"},
       0,
       "sso configured \\(issuer https://idp.example, enabled=false\\)\n"},
      {{"sso", "show"},
       0,
       "sso \\(disabled\\)\n  issuer:        https://idp.example\n  client id:     c\n"
       "  client secret: \u2014\n  redirect url:  https://c.example/sso/callback\n"
       "  default role:  user\n  default proj:  \u2014\n"},
      {{"saml"}, 0, "saml: not configured\n     set it: ludra saml set .*\n"},
      {{"capability"}, 0, "\\(no capability scores recorded\\)\n"},
      {{"capability", "set", "m1", "1.5"}, 0, "set m1 = 1.500\n"},
      {{"capability", "set", "m2", "0.25"}, 0, "set m2 = 0.250\n"},
      {{"capability", "ls"},
       0,
       "  m1                       1.500\n  m2                       0.250\n"},
  });
}

// in.txt is "twelve bytes", which is 12 bytes as the rows expect. Captures: {0} is the file id,
// {1} the render task id from stdout, {2} the id of in.txt as stored by render from stderr, and
// {3} the image task id. The second diag export on the same day gets a time suffix because the
// first name is taken.
TEST_F(CliCommandsE2ETest, FilesRenderImageAndDiagnostics) {
  ASSERT_TRUE(fs::write_file(dir_ + "/in.txt", "twelve bytes", 0644));
  std::filesystem::create_directories(dir_ + "/out");
  RunTable({
      {{"file"}, 1, "", "ludra file: usage: ludra file <add\\|get\\|ls> ...\n"},
      {{"file", "cp"},
       1,
       "",
       "ludra file: unknown file subcommand \"cp\" \\(want add\\|get\\|ls\\)\n"},
      {{"file", "add", "out"},
       1,
       "",
       "ludra file: out is a directory \\(single files only for now\\)\n"},
      {{"file", "add", "--task", "t1", "in.txt"}, 0, "([0-9a-f]+)\tin.txt\tinline\t12 bytes\n"},
      {{"file", "ls", "--task", "t1"},
       0,
       "ID +NAME    KIND   MODE    SIZE\n{0}  in.txt  input  inline  12\n"},
      {{"file", "ls"}, 1, "", "ludra file: usage: ludra file ls --task <id>\n"},
      {{"file", "get", "{0}", "out/copy.txt"}, 0, "wrote out/copy.txt \\(12 bytes\\)\n"},
      {{"file", "get", "nosuch"},
       1,
       "",
       "ludra file: GET /files/nosuch/meta: unexpected status 404\n"},
      {{"render"},
       1,
       "",
       "ludra render: command is required: ludra render \"<command>\" \\[flags\\]\n"},
      {{"render", "blender -b x", "--workdir", "/w", "--timeout", "600", "--file", "in.txt",
        "--output", "o.png"},
       0,
       "([0-9a-f]+)\n",
       "stored in.txt on server \\(([0-9a-f]+)\\)\n"},
      {{"image", "--size", "12"},
       1,
       "",
       "ludra image: prompt is required: ludra image \"<prompt>\" \\[flags\\]\n"},
      {{"image", "a cat", "--size", "12"},
       1,
       "",
       "ludra image: invalid --size \"12\" \\(want WxH, e.g. 1024x1024\\)\n"},
      {{"image", "a cat", "--size", "512X256", "--model", "Flux1-Schnell_FP8.safetensors", "--seed",
        "-4"},
       0,
       "([0-9a-f]+)\n"},
      {{"diag", "--level", "error"},
       0,
       "TIME  LEVEL  EVENT  TASK  WORKER  STAGE  DETAIL\n\\(no diagnostics\\)\n"},
      {{"diag", "dump"},
       1,
       "",
       "ludra diag: unknown diag subcommand \"dump\" \\(want list\\|export\\)\n"},
      {{"diag", "export", "--out", "out"},
       0,
       "wrote 0 diagnostics to out/ludra-diag-\\d\\d\\d\\d-\\d\\d-\\d\\d\\.log\n"},
      {{"diag", "export", "--out", "out"},
       0,
       "wrote 0 diagnostics to "
       "out/ludra-diag-\\d\\d\\d\\d-\\d\\d-\\d\\d_\\d\\d\\d\\d\\d\\d\\.log\n"},
  });
  // The file fetched with "file get" must come back byte for byte as it was added.
  auto copy = fs::read_file(dir_ + "/out/copy.txt");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, "twelve bytes");

  // The tasks as the coordinator stored them.
  net::HttpClient http(std::chrono::seconds(10));
  // Only the render and image rows create tasks in this test, since "file add --task t1" attaches
  // a file without making a task, so exactly two are expected.
  auto tasks = nlohmann::json::parse(coord_->Call(http, "GET", "/tasks", admin_, "").body);
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    if (t["type"] == "render") {
      // The render's flags turn into context references in order. The stored file's id is the
      // stderr capture of the render row, captured_[2].
      EXPECT_EQ(t["requiredCaps"], nlohmann::json({"gpu-render"}));
      EXPECT_EQ(t["contextRefs"], nlohmann::json({"workdir=/w", "timeout=600",
                                                  "file:" + captured_[2], "output:o.png"}));
    } else {
      EXPECT_EQ(t["type"], "image");
      // The model name becomes a capability by lowering its case and turning "_" and "." into "-".
      // "512X256" is accepted with a capital X and split into width 512 and height 256.
      EXPECT_EQ(t["requiredCaps"],
                nlohmann::json({"image-gen", "image-model:flux1-schnell-fp8-safetensors"}));
      EXPECT_EQ(
          t["contextRefs"],
          nlohmann::json(
              {R"({"height":256,"model":"Flux1-Schnell_FP8.safetensors","seed":-4,"width":512})"}));
    }
  }
}

}  // namespace
}  // namespace ludra::e2e

namespace ludra::e2e {
namespace {

// `init` on a coordinator that checks tokens: the operator's own token stays the client's, and
// the join token it prints is one the coordinator issued, with the runner role.
TEST_F(CliCommandsE2ETest, InitMintsARunnerJoinTokenAndKeepsTheOperatorsToken) {
  // The Ollama address points at a closed port, and init is still expected to exit 0.
  Ran r = Ludra({"init", "--ollama", "http://127.0.0.1:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // regex_search rather than regex_match, because init prints other lines around the join token.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\u2713 join token:  (\\S+)\n"))) << r.out;
  const std::string join = m[1].str();
  EXPECT_NE(join, admin_);

  // init writes the client's config under client-home. It must still hold alice's admin secret,
  // not the join token it just printed.
  auto config = fs::read_file(dir_ + "/client-home/.ludra/config.json");
  ASSERT_TRUE(config);
  auto saved = nlohmann::json::parse(*config);
  EXPECT_EQ(saved["token"], admin_);
  EXPECT_EQ(saved["coordinator"], coord_->base_url());

  net::HttpClient http(std::chrono::seconds(10));
  // The join token can register a worker but is refused the token listing with 403, which
  // separates a runner token from an admin one.
  auto reg = coord_->Call(http, "POST", "/workers/register", join,
                          R"({"name":"joined","capabilities":["can-code"]})");
  EXPECT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(coord_->Call(http, "GET", "/tokens", join, "").status, 403);

  // The token listing shows it as a runner token.
  Ran tokens = Ludra({"token", "ls"});
  // The issued token appears under the name "runner join" with the runner role, for all projects,
  // and not revoked.
  EXPECT_TRUE(std::regex_search(tokens.out, std::regex("\\S+ +runner join +runner +\\* +false\n")))
      << tokens.out;
}

}  // namespace
}  // namespace ludra::e2e
