// The dispatcher: the real program's texts and exit statuses, the routing of command words and
// subcommands, how a handler's failure is printed, and the helpers handlers share.
#include "cli/app.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/proc.h"
#include "cli/cli_fixture.h"
#include "net/http_client.h"
#include "support/temp_home.h"
#include "version/version.h"

namespace ludra::cli {
namespace {

using ludra::testing::TempHome;
using testing::Answer;

// The usage text, without a final newline; the program adds one when it prints it.
constexpr std::string_view kUsageGolden = R"GOLDEN(Usage: ludra <command> [args...]

Commands:
  task add "<brief>" [--type] [--priority] [--pipeline] [--caps a,b] [--files f1,f2]
  task done <id>
  task project <id...> <project>
  image "<prompt>" [--negative --size WxH --steps N --seed S --model M --project P]
  land <task-id>   (land an approved execute-review pipeline)
  tracker <providers | show [--project P] | set --provider <p> --base-url <u> --token <t> [...] | rm [--project P]>
  notify <targets | show [--project P] | set --target <t> --url <u> [...] | test [--project P] | rm --target <t>>
  budget <show [--project P] | set --limit <usd> [--alert-pct N] [--hard-stop] | rm [--project P]>
  policy <show [--project P] | set --local-only[=true|false] | rm [--project P]>   (data-egress control)
  land-policy <show [--project P] | set --min-approvers N [--landers a,b] | rm [--project P]>
  sso <show | set --issuer <u> --client-id <id> --client-secret <s> --redirect-url <u> [--enabled] | enable | disable>   (SSO/OIDC; SCIM at /scim/v2/Users)
  saml <show | set --sp-entity-id <u> --acs-url <u> (--idp-metadata-url <u> | --idp-metadata-file <p>) [--enabled] | enable | disable>
  board [--status]
  cost [--since]
  workers
  workers rm <id...>
  endpoints
  endpoint add --provider <p> --model <m> [--address --machine --tier --cost-in --cost-out]
  endpoint add-ollama [--url] [--tier]
  endpoint rm <id...>
  init [--coordinator] [--ollama]
  session register [--name] [--role] [--host] [--caps a,b] [--meta k=v,k=v]
  sessions
  session heartbeat
  project use <name>
  projects
  protocol [set <file>]
  claim <path...> [--branch] [--note]
  claims [--all]
  unclaim <id>
  msg send <to> "<body>" [--kind task]
  inbox [--all]
  msg ack <id>
  jobs [--host h] [--all]
  job set --name <n> [--host] [--schedule] [--recipe] [--status]
  job rm <name>
  fact set <key> <value>
  fact get <key>
  facts
  backup
  runner join <coordinator> --token <t> [--name] [--ollama] [--install]
  runner update [--restart] [--runner-bin <path>] [--coordinator <url>]

Connection: set LUDRA_COORDINATOR (default http://localhost:7000) and LUDRA_TOKEN.)GOLDEN";

// status stays -1 when the program could not be run at all.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built program with only HOME and a coordinator address on port 1 of loopback, where
// nothing listens, so no case can reach a real coordinator. Standard error is kept apart from
// standard output so each can be compared.
Ran RunLudra(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> argv = {LUDRA_CLI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  opts.merge_stderr = false;
  opts.timeout = std::chrono::seconds(60);
  opts.env = std::vector<std::string>{"HOME=" + home, "LUDRA_COORDINATOR=http://127.0.0.1:1"};
  auto outcome = proc::run(argv, opts);
  if (!outcome) return {};
  return {outcome->exit_status, outcome->output, outcome->errors};
}

// One run of the program: its arguments, the exit status expected and the exact standard error.
struct Golden {
  std::vector<std::string> args;
  int status;
  std::string err;
};

TEST(UsageTest, TextIsExact) {
  EXPECT_EQ(Usage(), kUsageGolden);
  // Callers add the newline, so a trailing one here would print as an empty line.
  EXPECT_FALSE(Usage().ends_with("\n"));
}

TEST(ProgramTest, DispatcherTextsAndStatuses) {
  TempHome home;
  const std::string usage = std::string(kUsageGolden) + "\n";
  // An unknown or wrongly cased command word gives status 2 and the full usage, even with --help
  // after it. A known word with a bad or missing subcommand gives 1 and a line of its own. A
  // control character in the subcommand is shown escaped as \t.
  const std::vector<Golden> cases = {
      {{}, 2, usage},
      {{"nope"}, 2, usage},
      {{"Task", "add", "x"}, 2, usage},
      {{"--help"}, 0, usage},
      {{"nope", "--help"}, 2, usage},
      {{"task", "list", "-h"},
       0,
       "usage: ludra task add \"<brief>\" [--type] [--priority] "
       "[--pipeline] [--caps a,b] [--files f1,f2]\nusage: ludra task done "
       "<id>\nusage: ludra task project <id...> <project>\n"},
      {{"task"}, 1, "usage: ludra task <add|done> ...\n"},
      {{"task", "list"}, 1, "unknown task subcommand \"list\" (want add|done|project)\n"},
      {{"task", "a\tb"}, 1, "unknown task subcommand \"a\\tb\" (want add|done|project)\n"},
      {{"fact"}, 1, "usage: ludra fact <set|get> ...\n"},
      {{"fact", "rm"}, 1, "unknown fact subcommand \"rm\" (want set|get)\n"},
      {{"job"}, 1, "usage: ludra job <set|rm> ...\n"},
      {{"job", "ls"}, 1, "unknown job subcommand \"ls\" (want set|rm)\n"},
      {{"msg"}, 1, "usage: ludra msg <send|ack> ...\n"},
      {{"msg", "read", "x"}, 1, "unknown msg subcommand \"read\" (want send|ack)\n"},
      {{"session"}, 1, "usage: ludra session <register|heartbeat> ...\n"},
      {{"session", "Register"},
       1,
       "unknown session subcommand \"Register\" (want register|heartbeat)\n"},
      {{"runner"},
       1,
       "usage: ludra runner <join <coordinator> --token <t> [--name] [--ollama] [--install] | "
       "update [--restart] [--runner-bin]>\n"},
      {{"runner", "upgrade"},
       1,
       "usage: ludra runner <join <coordinator> --token <t> [--name] [--ollama] [--install] | "
       "update [--restart] [--runner-bin]>\n"},
      {{"endpoint"},
       1,
       "usage: ludra endpoint <add --provider <p> --model <m> [...] | add-ollama [--url] "
       "[--tier] | rm <id...>>\n"},
      {{"endpoint", "ls"},
       1,
       "usage: ludra endpoint <add --provider <p> --model <m> [...] | add-ollama [--url] "
       "[--tier] | rm <id...>>\n"},
      {{"project"}, 1, "usage: ludra project use <name>\n"},
      {{"project", "list"}, 1, "usage: ludra project use <name>\n"},
      // Too few words for the handler: its one line, whether this build carries it or not.
      {{"project", "use"}, 1, "ludra project: usage: ludra project use <name>\n"},
      {{"fact", "set", "k"}, 1, "ludra fact: usage: ludra fact set <key> <value>\n"},
      {{"fact", "get"}, 1, "ludra fact: usage: ludra fact get <key>\n"},
      {{"job", "rm"}, 1, "ludra job: usage: ludra job rm <name>\n"},
      {{"msg", "ack"}, 1, "ludra msg: usage: ludra msg ack <id>\n"},
      {{"endpoint", "rm"}, 1, "ludra endpoint: usage: ludra endpoint rm <id>\n"},
      {{"workers", "rm"}, 1, "ludra workers: usage: ludra workers rm <id>\n"},
      {{"protocol", "set"}, 1, "ludra protocol: usage: ludra protocol set <file>|-\n"},
      {{"unclaim"}, 1, "ludra unclaim: usage: ludra unclaim <id>\n"},
  };
  // No case writes anything to standard output; every text goes to standard error.
  for (const Golden& c : cases) {
    Ran r = RunLudra(c.args, home.path());
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(ProgramTest, VersionWordAnywhereWins) {
  TempHome home;
  const std::string line = version::Line() + "\n";
  // The version word wins wherever it stands, even after a command or as a message body.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--version"}, {"nope", "-version"}, {"msg", "send", "lead", "version"}}) {
    Ran r = RunLudra(args, home.path());
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ProgramTest, MalformedConfigurationIsNoFailure) {
  TempHome home;
  // A configuration file that is not JSON must neither turn the run into a failure nor be
  // rewritten: its content is read back unchanged at the end.
  ASSERT_TRUE(fs::make_dirs(home.file(".ludra"), 0700));
  ASSERT_TRUE(fs::write_file(home.file(".ludra/config.json"), "{not json", 0600));
  Ran r = RunLudra({"task"}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: ludra task <add|done> ...\n");
  EXPECT_EQ(*fs::read_file(home.file(".ludra/config.json")), "{not json");
}

// A reader that goes after the first line ends the program by SIGPIPE, as it ends any Unix tool:
// nothing on standard error and no failure status of the program's own.
TEST(ProgramTest, ClosedOutputPipeEndsByTheSignal) {
  TempHome home;
  fakes::FakeHttp fake;
  // Far more than a pipe holds, so the program is still writing when the reader has gone.
  std::string tasks = "[";
  // Each task object is about 90 bytes, so 20000 of them make roughly 1.8 MB of answer, and the
  // board is still being written when head exits.
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) tasks += ",";
    tasks += R"({"id":"t)" + std::to_string(i) +
             R"(","priority":3,"type":"x","status":"queued","brief":"a brief to fill the line"})";
  }
  tasks += "]";
  fake.on("GET", "/tasks", Answer(200, tasks));
  const std::string errors = home.path() + "/stderr";
  proc::Options opts;
  opts.timeout = std::chrono::seconds(60);
  opts.env = std::vector<std::string>{"HOME=" + home.path(), "PATH=/usr/bin:/bin",
                                      "LUDRA_COORDINATOR=" + fake.url()};
  // In the bash script, $0 is "bash", $1 the program and $2 the file for its standard error.
  // PIPESTATUS[0] gives the program's status rather than head's; bash reports death by a signal as
  // 128 plus the signal number.
  auto ran = proc::run(
      {"/bin/bash", "-c", R"("$1" board 2>"$2" | head -n 1; echo "status ${PIPESTATUS[0]}")",
       "bash", LUDRA_CLI_BIN, errors},
      opts);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output,
            "ID      PRI  TYPE  STATUS  BRIEF\nstatus " + std::to_string(128 + SIGPIPE) + "\n");
  // "(no file)" tells a missing stderr file apart from an empty one.
  EXPECT_EQ(fs::read_file(errors).value_or("(no file)"), "");
}

// The table the process dispatches with: every word once, and the dispatcher's own words with
// their usage lines.
TEST(CommandTableTest, EveryWordOnce) {
  // Every command word the real table must hold, compared as a set so order does not matter.
  const std::set<std::string_view> want = {
      "task",     "land",   "board",   "file",     "render", "image",     "review",
      "claim",    "claims", "unclaim", "fact",     "facts",  "backup",    "jobs",
      "projects", "job",    "project", "protocol", "github", "forge",     "report",
      "reports",  "token",  "account", "audit",    "cost",   "endpoints", "capability",
      "workers",  "init",   "runner",  "endpoint", "budget", "policy",    "land-policy",
      "frontier", "notify", "tracker", "sso",      "saml",   "diag",      "session",
      "sessions", "msg",    "inbox"};
  std::set<std::string_view> got;
  for (const Command& c : Commands()) {
    // insert's second member is false when the word was already seen.
    EXPECT_TRUE(got.insert(c.word).second) << "twice: " << c.word;
    // Each entry needs a handler or subcommands, and an entry without a handler needs a usage
    // line.
    EXPECT_TRUE(c.run != nullptr || !c.subs.empty()) << c.word;
    if (c.run == nullptr) {
      EXPECT_FALSE(c.usage.empty()) << c.word;
    }
    const std::string prefix = "usage: ludra " + std::string(c.word);
    // A word count above zero needs a usage line that starts with "usage: ludra " and the word. A
    // subcommand's line must go on with the subcommand's word and a space, so that it names at
    // least one argument.
    EXPECT_TRUE(c.needs.words == 0 || c.needs.usage.starts_with(prefix)) << c.word;
    for (const Subcommand& s : c.subs) {
      EXPECT_NE(s.run, nullptr) << c.word << " " << s.word;
      EXPECT_TRUE(s.needs.words == 0 ||
                  s.needs.usage.starts_with(prefix + " " + std::string(s.word) + " "))
          << c.word << " " << s.word;
    }
  }
  EXPECT_EQ(got, want);
}

// A recording handler table: which handler ran with which arguments.
std::vector<std::string> g_calls;

std::string Joined(Args args) {
  std::string s;
  // Brackets keep empty arguments visible: "a" then "" gives "[a][]".
  for (const std::string& a : args) s += "[" + a + "]";
  return s;
}
Status RecordList(App&, Args args) {
  g_calls.push_back("list" + Joined(args));
  return {};
}
Status RecordRm(App&, Args args) {
  g_calls.push_back("rm" + Joined(args));
  return {};
}
// A handler that reaches the coordinator through the app's client; its error goes back through
// fail, and the dispatcher adds the "ludra sessions: " prefix.
Status ListWorkersCommand(App& app, Args) {
  auto workers = app.client.ListWorkers(app.stop);
  if (!workers) return fail(workers.error());
  app.out << workers->size() << " workers\n";
  return {};
}

// A Subcommand entry holds its word, its handler and an optional minimum word count with that
// count's usage line.
constexpr Subcommand kRm[] = {{"rm", RecordRm, {1, "usage: ludra workers rm <id>"}}};
constexpr Subcommand kDone[] = {{"done", RecordRm}, {"add", RecordList}};
constexpr Subcommand kFactGet[] = {{"get", NotBuilt, {1, "usage: ludra fact get <key>"}}};
// A Command entry holds its word, its handler, its subcommands, its usage line, the subcommand
// names shown on a mismatch, and an optional minimum word count. "workers" has a handler as well
// as a subcommand, "task" and "fact" have only subcommands, and "pair" needs two words of its own.
constexpr Command kTestTable[] = {
    {"workers", RecordList, kRm},
    {"task", nullptr, kDone, "usage: ludra task <add|done> ...", "add|done"},
    {"sessions", ListWorkersCommand},
    {"fact", nullptr, kFactGet, "usage: ludra fact <set|get> ...", "set|get"},
    {"pair", RecordList, {}, {}, {}, {2, "usage: ludra pair <a> <b>"}},
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    g_calls.clear();
  }

  // Clears both streams and builds a fresh client with the token "tok" against the given base, so
  // output from an earlier call never leaks into a later check.
  int Dispatch(const std::vector<std::string>& args, const std::string& base) {
    out_.str("");
    err_.str("");
    Client client(base, "tok");
    App app{std::stop_token(), client, out_, err_};
    return cli::Dispatch(app, kTestTable, args);
  }

  TempHome home_;
  fakes::FakeHttp fake_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(DispatchTest, RoutesWordsAndSubcommands) {
  // An unmatched or wrongly cased subcommand falls to the command's own handler with every word,
  // while a matched one gets only the words after it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"workers"}, "list"},
      {{"workers", "show"}, "list[show]"},
      {{"workers", "rm", "a", "b"}, "rm[a][b]"},
      {{"workers", "Rm"}, "list[Rm]"},
      {{"task", "done", "t1"}, "rm[t1]"},
      {{"task", "add", "--type", "x"}, "list[--type][x]"},
  };
  for (const auto& [args, call] : cases) {
    g_calls.clear();
    EXPECT_EQ(Dispatch(args, fake_.url()), 0) << call;
    EXPECT_EQ(g_calls, std::vector<std::string>{call});
    EXPECT_EQ(err_.str(), "");
  }
  g_calls.clear();
  // An unknown command word gives status 2 and the full usage.
  EXPECT_EQ(Dispatch({"workersx"}, fake_.url()), 2);
  EXPECT_EQ(err_.str(), std::string(Usage()) + "\n");
  // An unknown subcommand of a command without a handler gives status 1, and the message lists the
  // entry's subcommand names rather than its usage line.
  EXPECT_EQ(Dispatch({"task", "rm"}, fake_.url()), 1);
  EXPECT_EQ(err_.str(), "unknown task subcommand \"rm\" (want add|done)\n");
  EXPECT_TRUE(g_calls.empty());
}

// A handler given fewer words than its entry needs never runs: the entry's usage line is the
// command's failure. With enough words the handler runs, built or not.
TEST_F(DispatchTest, TooFewWordsGiveTheEntrysUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {{"workers", "rm"}, 1, "ludra workers: usage: ludra workers rm <id>\n", {}},
      {{"workers", "rm", "w1"}, 0, "", {"rm[w1]"}},
      {{"pair"}, 1, "ludra pair: usage: ludra pair <a> <b>\n", {}},
      {{"pair", "a"}, 1, "ludra pair: usage: ludra pair <a> <b>\n", {}},
      {{"pair", "a", ""}, 0, "", {"list[a][]"}},
      {{"fact", "get"}, 1, "ludra fact: usage: ludra fact get <key>\n", {}},
      {{"fact", "get", "k"}, 1, "ludra fact: not available in this build\n", {}},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(Dispatch(c.args, fake_.url()), c.status) << name;
    EXPECT_EQ(err_.str(), c.err) << name;
    EXPECT_EQ(out_.str(), "") << name;
    EXPECT_EQ(g_calls, c.calls) << name;
  }
}

TEST_F(DispatchTest, FailuresArePrintedOnceWithTheCommandWord) {
  fake_.on("GET", "/workers", Answer(200, R"([{"id":"w1"},{"id":"w2"}])"));
  EXPECT_EQ(Dispatch({"sessions"}, fake_.url()), 0);
  EXPECT_EQ(out_.str(), "2 workers\n");
  EXPECT_EQ(err_.str(), "");

  // A 401 and a 500 give the same message: only the status is reported, not the answer's body.
  for (int status : {401, 500}) {
    fake_.on("GET", "/workers", Answer(status, "unauthorized: bad token"));
    EXPECT_EQ(Dispatch({"sessions"}, fake_.url()), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "ludra sessions: list workers: GET /workers: unexpected status " +
                              std::to_string(status) + "\n");
  }

  // Port 1 on loopback refuses the connection, and the message names the request that failed.
  EXPECT_EQ(Dispatch({"sessions"}, "http://127.0.0.1:1"), 1);
  EXPECT_EQ(err_.str(),
            "ludra sessions: list workers: do GET /workers: Get "
            "\"http://127.0.0.1:1/workers\": connection refused\n");
}

TEST_F(DispatchTest, MainAnswersVersionAndBareCallsBeforeAnythingElse) {
  std::ostringstream out, err;
  std::vector<std::string> args = {"board", "version"};
  // Main answers the version word before it dispatches "board", so no coordinator is contacted.
  EXPECT_EQ(Main(args, out, err), 0);
  EXPECT_EQ(out.str(), version::Line() + "\n");
  EXPECT_EQ(err.str(), "");

  std::ostringstream out2, err2;
  // No arguments at all give status 2 and the usage on standard error.
  EXPECT_EQ(Main({}, out2, err2), 2);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), std::string(kUsageGolden) + "\n");
}

// Help runs a command's handler only as far as its usage: it reads no standard input either.
TEST_F(DispatchTest, HelpLeavesStandardInputUnread) {
  std::istringstream input("a protocol nobody asked to set");
  // std::cin reads from the test's string while Main runs. It is given its old buffer back before
  // any check, so it never keeps pointing at the local stream after the test.
  std::streambuf* const kept = std::cin.rdbuf(input.rdbuf());
  std::ostringstream out, err;
  const std::vector<std::string> args = {"protocol", "set", "-", "--help"};
  const int status = Main(args, out, err);
  std::cin.rdbuf(kept);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.str(), "");
  // Help is written to standard error with status 0.
  EXPECT_TRUE(err.str().starts_with("usage: ludra protocol")) << err.str();
  std::string left((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, "a protocol nobody asked to set");
}

// One option set of a command, as the handlers build theirs.
struct Options {
  // The set's name is what the listing prints after "Usage of".
  FlagSet flags{"session register"};
  Options() {
    // A word in backquotes in the help text becomes the value's name shown after the flag and is
    // printed without the quotes.
    flags.add_string("name", "", "session `name`");
    flags.add_bool("all", false, "show all");
    flags.add_int("n", 3, "count");
  }
};

// Flags are listed sorted by name. An int flag shows its type and a nonzero default, while the
// false boolean and the empty string show no default.
constexpr char kOptionList[] =
    "Usage of session register:\n"
    "  -all\n    \tshow all\n"
    "  -n int\n    \tcount (default 3)\n"
    "  -name name\n    \tsession name\n";

TEST(OptionsTest, ComplaintsAndHelp) {
  // nullopt means parsing succeeded and the handler goes on; errors give 2 with the flag list, and
  // help gives 0. Help given before an unknown flag wins, and both one and two dashes are
  // accepted.
  const std::vector<std::tuple<std::vector<std::string>, std::optional<int>, std::string>> cases = {
      {{"--name", "x", "rest"}, std::nullopt, ""},
      {{"-nope"}, 2, std::string("flag provided but not defined: -nope\n") + kOptionList},
      {{"--name"}, 2, std::string("flag needs an argument: -name\n") + kOptionList},
      {{"-all=maybe"},
       2,
       std::string("invalid boolean value \"maybe\" for -all: parse error\n") + kOptionList},
      {{"-n", "x"}, 2, std::string("invalid value \"x\" for flag -n: parse error\n") + kOptionList},
      {{"-h"}, 0, kOptionList},
      {{"--help", "-nope"}, 0, kOptionList},
  };
  for (const auto& [args, status, text] : cases) {
    Options o;
    std::ostringstream err;
    EXPECT_EQ(ParseOptionsOr(o.flags, args, err), status) << ::testing::PrintToString(args);
    EXPECT_EQ(err.str(), text) << ::testing::PrintToString(args);
  }
}

TEST(OptionsDeathTest, ExitOnError) {
  // The threadsafe style runs each death statement in a fresh run of the test binary, since
  // ParseOptions ends the process itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Client client("http://127.0.0.1:1", "");
  std::ostringstream out;
  App app{std::stop_token(), client, out, std::cerr};
  std::vector<std::string> bad = {"-bogus"};
  std::vector<std::string> help = {"-h"};
  // ParseOptions exits with 2 on an unknown flag and with 0 on help, printing to standard error in
  // both cases.
  EXPECT_EXIT(
      {
        Options o;
        ParseOptions(app, o.flags, bad);
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -bogus");
  EXPECT_EXIT(
      {
        Options o;
        ParseOptions(app, o.flags, help);
      },
      ::testing::ExitedWithCode(0), "Usage of session register:");
}

TEST(OptionsTest, LeadingValue) {
  Client client("http://127.0.0.1:1", "");
  std::ostringstream out, err;
  App app{std::stop_token(), client, out, err};
  struct Case {
    std::vector<std::string> args;
    std::string value, name;
    std::vector<std::string> rest;
  };
  // A value before the flags is taken off and returned. A value after the flags is returned as the
  // first remaining argument but also stays among the rest. An empty first word is still taken as
  // the value, and with no words the value is empty.
  const std::vector<Case> cases = {
      {{"fix it", "--name", "x", "more"}, "fix it", "x", {"more"}},
      {{"--name", "x", "fix it", "more"}, "fix it", "x", {"fix it", "more"}},
      {{"", "--name", "x"}, "", "x", {}},
      {{"--name=x"}, "", "x", {}},
      {{}, "", "", {}},
  };
  for (const Case& c : cases) {
    Options o;
    EXPECT_EQ(ParseWithLeadingValue(app, o.flags, c.args), c.value)
        << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.flags.get_string("name"), c.name);
    EXPECT_EQ(o.flags.args(), c.rest);
  }
}

TEST(HelpersTest, SplitList) {
  using V = std::vector<std::string>;
  // No trimming: empty input gives no items, while every comma gives one more item, empty ones
  // included.
  EXPECT_EQ(SplitList(""), V{});
  EXPECT_EQ(SplitList("a"), V{"a"});
  EXPECT_EQ(SplitList("a,b"), (V{"a", "b"}));
  EXPECT_EQ(SplitList(" a,,b "), (V{" a", "", "b "}));
  EXPECT_EQ(SplitList(","), (V{"", ""}));
}

TEST(HelpersTest, PrintTableAlignsAndReportsAFailedWrite) {
  Client client("http://127.0.0.1:1", "");
  std::ostringstream out, err;
  App app{std::stop_token(), client, out, err};
  ASSERT_TRUE(PrintTable(app, "ID\tNAME\tNOTE\nabcdef\tx\tlong text\nab\tyz\t\n"));
  // Each column but the last is padded to its widest cell plus two spaces: the ID column is 6
  // wide, so "ID" is followed by 6 spaces, and "x" in the 4-wide NAME column by 5. The last cell
  // is printed as it is, even when empty.
  EXPECT_EQ(out.str(), "ID      NAME  NOTE\nabcdef  x     long text\nab      yz    \n");

  // Setting badbit makes the write fail, and the error names /dev/stdout.
  out.setstate(std::ios::badbit);
  auto st = PrintTable(app, "A\tB\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("write /dev/stdout: ")) << st.error();
}

}  // namespace
}  // namespace ludra::cli
