// The task and board commands through the dispatcher against a recording fake coordinator: what
// each sends, its output, its failures and exit statuses; option errors on the real program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/tabwriter.h"
#include "cli/app.h"
#include "cli/cli_fixture.h"
#include "cli/config.h"
#include "net/http_client.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using fakes::FakeHttp;
using ludra::testing::TempHome;
using testing::Answer;
using Words = std::vector<std::string>;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets a new fixture, so config saved by one test into its temporary home is not seen by
// the next.
class TaskCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  // One command line through the program's own command table.
  Ran Run(const Words& args) {
    std::ostringstream out, err;
    // The token "tok" is what the Authorization check later expects as "Bearer tok".
    Client client(fake_.url(), "tok");
    // A default stop_token never has a stop requested; the string streams capture what the command
    // writes.
    App app{std::stop_token(), client, out, err};
    // Commands() is the program's own command table, so routing and usage texts are the real ones.
    int status = Dispatch(app, Commands(), args);
    return {status, out.str(), err.str()};
  }

  // Parses the most recent request body; nlohmann throws if that body is not JSON.
  nlohmann::json LastBody() const { return nlohmann::json::parse(fake_.last().body); }

  TempHome home_;
  FakeHttp fake_;
};

TEST_F(TaskCommandsTest, TaskAddSendsOneTaskAndPrintsItsId) {
  fake_.on("POST", "/tasks", Answer(200, R"({"id":"0123456789abcdef"})"));
  // The caps and files lists are split on commas only: " gpu" keeps its leading space and ",,"
  // yields an empty entry, as the expected body shows.
  Ran r = Run({"task", "add", "fix <it>", "--type", "execute", "--priority", "2", "--pipeline",
               "execute-review", "--caps", "can-code, gpu,,x", "--files", "file:abc,workdir=/src",
               "--project", "p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0123456789abcdef\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(fake_.count(), 1u);
  EXPECT_EQ(fake_.last().target, "/tasks");
  EXPECT_EQ(fake_.last().header("Authorization"), "Bearer tok");
  EXPECT_EQ(fake_.last().body,
            R"({"id":"","brief":"fix \u003cit\u003e","type":"execute","priority":2,)"
            R"("requiredCaps":["can-code"," gpu","","x"],"pipeline":"execute-review",)"
            R"("status":"","assignedWorker":"","deps":[],)"
            R"("contextRefs":["file:abc","workdir=/src"],"resultRef":"","created":0,)"
            R"("updated":0,"project":"p"})");
}

TEST_F(TaskCommandsTest, TaskAddBriefPlacement) {
  // Saves "configured" as the default project, so cases without --project show the project coming
  // from config.
  ASSERT_TRUE(SaveCLIConfigFull("http://unused", "", "", "configured"));
  fake_.on("POST", "/tasks", Answer(200, R"({"id":"t1"})"));
  struct Case {
    Words args;
    std::string brief;
    int64_t priority;
    std::string project;
  };
  // Cases without a parsed --priority show the default priority of 3.
  const std::vector<Case> cases = {
      {{"b", "--priority", "1"}, "b", 1, "configured"},
      {{"--priority", "1", "b"}, "b", 1, "configured"},
      // A second plain word stops the options: the priority stays 3.
      {{"b", "extra", "--priority", "1"}, "b", 3, "configured"},
      // An empty first word is no brief; the word left after the options is.
      {{"", "--project", "q", "later"}, "later", 3, "q"},
      // A word left after the options is taken even when it is empty.
      {{"--priority", "4", ""}, "", 4, "configured"},
  };
  for (const Case& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    Words args = {"task", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(args);
    ASSERT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, "t1\n") << name;
    auto body = LastBody();
    EXPECT_EQ(body["brief"], c.brief) << name;
    EXPECT_EQ(body["priority"], c.priority) << name;
    EXPECT_EQ(body["project"], c.project) << name;
    // Lists with no entries are sent as empty arrays, not null.
    EXPECT_EQ(body["requiredCaps"], nlohmann::json::array()) << name;
    EXPECT_EQ(body["contextRefs"], nlohmann::json::array()) << name;
    EXPECT_EQ(body["deps"], nlohmann::json::array()) << name;
  }
}

TEST_F(TaskCommandsTest, Failures) {
  // The coordinator's answer text never appears in the message; only the method, path and status
  // do.
  fake_.on("POST", "/tasks", Answer(403, "forbidden: role user"));
  fake_.on("POST", "/tasks/t1/complete", Answer(404, "not found"));
  fake_.on("POST", "/tasks/t1/land", Answer(403, "land blocked by policy"));
  fake_.on("GET", "/tasks", Answer(500, "database is locked"));
  const std::string brief_usage = "brief is required: ludra task add \"<brief>\" [flags]";
  // "--type x" consumes its value, leaving no brief; done takes its id only as the first word, so
  // an option before it leaves none; board without saved config asks for project "default".
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"task", "add"}, "ludra task: " + brief_usage},
      {{"task", "add", ""}, "ludra task: " + brief_usage},
      {{"task", "add", "--type", "x"}, "ludra task: " + brief_usage},
      {{"task", "add", "b"}, "ludra task: create task: POST /tasks: unexpected status 403"},
      {{"task", "done"}, "ludra task: task id is required: ludra task done <id>"},
      {{"task", "done", "--note", "x", "t1"},
       "ludra task: task id is required: ludra task done <id>"},
      {{"task", "done", "t1"}, "ludra task: POST /tasks/t1/complete: unexpected status 404"},
      {{"task", "project", "t1"}, "ludra task: usage: ludra task project <id...> <project>"},
      {{"land"}, "ludra land: usage: ludra land <task-id> [--branch co/host/id --base main]"},
      {{"land", "t1"}, "ludra land: POST /tasks/t1/land: unexpected status 403"},
      {{"board"}, "ludra board: list tasks: GET /tasks?project=default: unexpected status 500"},
  };
  for (const auto& [args, line] : cases) {
    Ran r = Run(args);
    std::string name = ::testing::PrintToString(args);
    // Every failure exits 1, writes nothing to stdout and exactly one line to stderr prefixed with
    // the command name.
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, line + "\n") << name;
  }
}

TEST_F(TaskCommandsTest, TaskDoneCompletesWithTheNote) {
  // A 204 answer with no body counts as success.
  fake_.on("POST", "/tasks/t1/complete", Answer(204));
  // The route is registered with the encoded path, since "a/b" must arrive as the single segment
  // a%2Fb.
  fake_.on("POST", "/tasks/a%2Fb/complete", Answer(204));
  const std::vector<std::tuple<Words, std::string, std::string>> cases = {
      {{"t1"}, "/tasks/t1/complete", R"({"resultRef":"done"})"},
      {{"t1", "--note", "shipped <v2>"},
       "/tasks/t1/complete",
       R"({"resultRef":"shipped \u003cv2\u003e"})"},
      // A typed id stays one path segment.
      {{"a/b"}, "/tasks/a%2Fb/complete", R"({"resultRef":"done"})"},
  };
  for (const auto& [words, target, body] : cases) {
    Words args = {"task", "done"};
    args.insert(args.end(), words.begin(), words.end());
    Ran r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The printed line uses the id as typed, not its encoded form.
    EXPECT_EQ(r.out, "task " + words[0] + " done\n");
    EXPECT_EQ(fake_.last().method, "POST");
    EXPECT_EQ(fake_.last().target, target);
    // Without --note the result sent is "done".
    EXPECT_EQ(fake_.last().body, body);
  }
}

TEST_F(TaskCommandsTest, TaskProjectStopsAtTheFirstFailure) {
  // otherwise answers every request that has no route of its own; here only t2 fails.
  fake_.otherwise([](const fakes::RecordedRequest& req) {
    return Answer(req.path == "/tasks/t2/project" ? 404 : 204);
  });
  // The last word is the project and every word before it is a task id.
  Ran r = Run({"task", "project", "t1", "t2", "t3", "infra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "task t1 -> project infra\n");
  EXPECT_EQ(r.err, "ludra task: retag task t2: POST /tasks/t2/project: unexpected status 404\n");
  auto reqs = fake_.requests();
  // t3 is never sent once t2 fails, and t1's success line already printed stays in the output.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/tasks/t1/project");
  EXPECT_EQ(reqs[0].body, R"({"project":"infra"})");
  EXPECT_EQ(reqs[1].target, "/tasks/t2/project");

  // Replaces the handler, so the same command now succeeds for all three ids and exits 0.
  fake_.otherwise([](const fakes::RecordedRequest&) { return Answer(204); });
  r = Run({"task", "project", "t1", "t2", "t3", "infra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "task t1 -> project infra\ntask t2 -> project infra\ntask t3 -> project infra\n");
}

TEST_F(TaskCommandsTest, LandPrintsTheResultAndTheMerge) {
  struct Case {
    Words args;
    std::string answer;
    std::string body;  // sent; "" for none
    std::string out;
  };
  // With no --branch no body is sent; --branch alone sends base "main"; a non-empty merged value
  // adds a merge line, and a branch without a merge adds a hint naming that branch.
  const std::vector<Case> cases = {
      {{"t1"}, R"({"result":"approved","merged":""})", "", "landed t1\napproved\n"},
      {{"t1", "--branch", "co/h/t1", "--base", "dev"},
       R"({"result":"approved","merged":"https://forge/pr/7"})",
       R"({"branch":"co/h/t1","base":"dev"})",
       "landed t1\napproved\nmerged via forge: https://forge/pr/7\n"},
      {{"t1", "--branch", "co/h/t1"},
       R"({"result":"approved","merged":""})",
       R"({"branch":"co/h/t1","base":"main"})",
       "landed t1\napproved\n(forge auto-merge did not complete \u2014 see coordinator logs; is "
       "co/h/t1 pushed to the forge?)\n"},
      // The first word is the id whatever it begins with.
      {{"-x"}, R"({"result":"r","merged":""})", "", "landed -x\nr\n"},
  };
  for (const Case& c : cases) {
    // The handler captures c by reference; it is replaced on every iteration before Run, so it is
    // never called after c changes.
    fake_.otherwise([&](const fakes::RecordedRequest&) { return Answer(200, c.answer); });
    Words args = {"land"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    // The target is built from the raw id, which is correct only because these ids need no
    // encoding.
    EXPECT_EQ(fake_.last().target, "/tasks/" + c.args[0] + "/land") << name;
    EXPECT_EQ(fake_.last().body, c.body) << name;
  }
}

// Briefs of 40, 41 and 44 bytes sit at the truncation edge: 40 bytes print whole, while longer
// ones print their first 37 bytes plus "...", e.g. "forty-one bytes of brief text go past" is 37
// bytes; the empty type prints as a blank cell.
constexpr char kBoardAnswer[] = R"([
  {"id":"aaaaaaaaaaaaaaaa","priority":1,"type":"execute","status":"blocked",
   "brief":"exactly forty bytes of brief text here!!"},
  {"id":"bbbbbbbbbbbbbbbb","priority":3,"type":"","status":"queued",
   "brief":"forty-one bytes of brief text go past it!"},
  {"id":"cc","priority":4,"type":"review","status":"done",
   "brief":"thirty-six bytes of ascii then four:\u00e9\u00e9\u00e9\u00e9"}
])";

TEST_F(TaskCommandsTest, BoardTable) {
  fake_.on("GET", "/tasks", Answer(200, kBoardAnswer));
  // All three rows print although two are not queued: the filter is only passed to the
  // coordinator, never applied locally.
  Ran r = Run({"board", "--status", "queued"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no saved config the project query defaults to "default".
  EXPECT_EQ(fake_.last().target, "/tasks?project=default&status=queued");
  // The third brief is 44 bytes: its 37-byte cut falls inside the first "é".
  EXPECT_EQ(
      r.out,
      "ID                PRI  TYPE     STATUS   BRIEF\n"
      "aaaaaaaaaaaaaaaa  1    execute  blocked  exactly forty bytes of brief text here!!\n"
      "bbbbbbbbbbbbbbbb  3             queued   forty-one bytes of brief text go past...\n"
      "cc                4    review   done     thirty-six bytes of ascii then four:\xc3...\n");
}

// Answers the streamed reader refuses go to the ordinary reader: its tasks, shown once each even
// when some were read before the refusal, or its own error text.
TEST_F(TaskCommandsTest, BoardReadsOtherFormsAsTheOrdinaryReaderDoes) {
  struct Case {
    std::string body;
    std::string out;  // empty: the reader's error is expected
  } cases[] = {
      {R"([{"id":"a","priority":1,"type":"t","status":"s","brief":"x"},)"
       R"({"ID":"b","Priority":2,"Type":"t","STATUS":"s","brief":"y","unknown":{"x":[1]}}] tail)",
       "ID  PRI  TYPE  STATUS  BRIEF\na   1    t     s       x\nb   2    t     s       y\n"},
      {R"([{"id":"a","priority":1.5}])", ""},
      {R"([{"id":"a"},{"deps":"x"}])", ""},
      {R"([{"id":"a"},)", ""},
      {"", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    fake_.on("GET", "/tasks", Answer(200, c.body));
    Ran r = Run({"board", "--all"});
    // An empty expected output means the ordinary reader's error is expected instead.
    if (!c.out.empty()) {
      EXPECT_EQ(r.status, 0) << c.body << r.err;
      EXPECT_EQ(r.out, c.out) << c.body;
      continue;
    }
    std::vector<records::Task> tasks;
    // The expected message is taken from the ordinary reader on the same body, so the command must
    // pass that message on unchanged; ASSERT_FALSE first confirms the body really is rejected.
    auto st = json::decode(c.body, tasks);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(r.status, 1) << c.body;
    EXPECT_EQ(r.out, "") << c.body;
    EXPECT_EQ(r.err,
              "ludra board: list tasks: decode GET /tasks response: " + st.error().message + "\n")
        << c.body;
  }
}

// Rows are aligned line by line as they are printed, as the column aligner aligns them; tabs,
// line and page breaks in a brief are shown as escapes and make no cell or row of their own.
TEST_F(TaskCommandsTest, BoardAlignsAsTheColumnAligner) {
  // Briefs with multi-byte characters, a tab, a newline, and vertical-tab and form-feed characters
  // test both width counting and escaping.
  const std::vector<std::string> briefs = {"plain", "caf\u00e9 \u00e9t\u00e9", "a\tb",
                                           "line\nbreak", "v\vf\fend"};
  for (const std::string& brief : briefs) {
    // The third task keeps its defaults: priority 0 and an empty status and brief.
    std::vector<records::Task> tasks(3);
    tasks[0].id = "aaaaaaaaaaaaaaaa";
    tasks[0].priority = 1;
    tasks[0].type = "\u00e9x\u00e9cute";
    tasks[0].status = "queued";
    tasks[0].brief = brief;
    tasks[1].id = "b";
    tasks[1].priority = 12;
    tasks[1].status = "done";
    tasks[1].brief = "second";
    tasks[2].id = "c";
    tasks[2].type = "t";
    // The reference table is tab-separated with briefs passed through fmt::visible, so control
    // characters in a brief cannot act as cell or row separators; tabwriter::align on it gives the
    // expected output.
    std::string table = "ID\tPRI\tTYPE\tSTATUS\tBRIEF\n";
    for (const records::Task& t : tasks) {
      table += t.id + "\t" + std::to_string(t.priority) + "\t" + t.type + "\t" + t.status + "\t" +
               fmt::visible(t.brief) + "\n";
    }
    fake_.on("GET", "/tasks", Answer(200, json::encode(tasks)));
    Ran r = Run({"board", "--all"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tabwriter::align(table)) << ::testing::PrintToString(brief);
  }
}

TEST_F(TaskCommandsTest, BoardFilters) {
  // "mine" becomes the project used when no --project is given.
  ASSERT_TRUE(SaveCLIConfigFull("http://unused", "", "", "mine"));
  fake_.on("GET", "/tasks", Answer(200, "[]"));
  // An extra word after the options is not added to the query, --all drops the project even when
  // --project is given, and the status is sent with its case kept.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, "/tasks?project=mine"},
      {{"--project", "other", "ignored"}, "/tasks?project=other"},
      {{"--all", "--project", "other"}, "/tasks"},
      {{"--all=true", "--status", "Queued"}, "/tasks?status=Queued"},
  };
  for (const auto& [words, target] : cases) {
    Words args = {"board"};
    args.insert(args.end(), words.begin(), words.end());
    Ran r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fake_.last().target, target);
    // An empty list still prints the header row.
    EXPECT_EQ(r.out, "ID  PRI  TYPE  STATUS  BRIEF\n");
  }
}

// Option errors and help end the real program; help anywhere acts on nothing.
TEST_F(TaskCommandsTest, OptionErrorsAndHelpEndTheProgram) {
  struct Case {
    Words args;
    int status;
    std::string err_begins;
  };
  // Bad options exit 2 and help exits 0; only the start of stderr is compared.
  const std::vector<Case> cases = {
      {{"task", "add", "b", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"task", "add", "b", "--priority", "high"},
       2,
       "invalid value \"high\" for flag -priority: parse error\nUsage of task add:\n"},
      {{"task", "done", "t1", "--note"}, 2, "flag needs an argument: -note\nUsage of task done:\n"},
      {{"land", "t1", "-h"}, 0, "Usage of land:\n  -base string\n"},
      {{"board", "--all=maybe"}, 2, "invalid boolean value \"maybe\" for -all: parse error\n"},
      {{"board", "-help"},
       0,
       "Usage of board:\n  -all\n    \tshow tasks across all projects\n"
       "  -project string\n    \tproject to show (default \"default\")\n"
       "  -status string\n    \tfilter by status\n"},
      // -h or --help anywhere before "--" prints the command's usage, sends and writes nothing.
      {{"--help"}, 0, "Usage: ludra <command> [args...]\n"},
      {{"-h"}, 0, "Usage: ludra <command> [args...]\n"},
      {{"backup", "--help"}, 0, "usage: ludra backup\n"},
      {{"workers", "rm", "--help"}, 0, "usage: ludra workers\nusage: ludra workers rm <id...>\n"},
      {{"workers", "rm", "w1", "-help"}, 0, "usage: ludra workers\n"},
      {{"land", "--help"}, 0, "Usage of land:\n"},
      {{"task", "done", "t1", "--help"}, 0, "Usage of task done:\n"},
      {{"task", "add", "brief", "--help"}, 0, "Usage of task add:\n"},
      {{"task", "--help"}, 0, "usage: ludra task add"},
      {{"fact", "set", "k", "--help"}, 0, "usage: ludra fact set <key> <value>\n"},
      {{"project", "use", "--help"}, 0, "usage: ludra project use <name>\n"},
      {{"msg", "ack", "m1", "--h"}, 0, "usage: ludra msg send"},
      {{"review", "approve", "t1", "--help"},
       0,
       "usage: ludra review <list|show|claim|approve|reject> ...\n"},
      {{"token", "revoke", "x", "--help"}, 0, "usage: ludra token <create|ls|revoke> ...\n"},
  };
  // The config is read before the runs so that the end check proves that neither help nor option
  // errors wrote it.
  const std::string config_before =
      fs::read_file(home_.path() + "/.ludra/config.json").value_or("");
  for (const Case& c : cases) {
    // LUDRA_CLI_BIN names the built program, which runs here as a child process.
    std::vector<std::string> argv = {LUDRA_CLI_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc::Options opts;
    // Keeping stderr apart lets the test require an empty stdout, so usage and errors must go to
    // stderr.
    opts.merge_stderr = false;
    opts.timeout = std::chrono::seconds(60);
    // The child sees only these two variables, pointing it at the temporary home and the fake, so
    // any request it made would be counted below.
    opts.env = std::vector<std::string>{"HOME=" + home_.path(), "LUDRA_COORDINATOR=" + fake_.url()};
    auto ran = proc::run(argv, opts);
    ASSERT_TRUE(ran);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(ran->exit_status, c.status) << name;
    EXPECT_EQ(ran->output, "") << name;
    EXPECT_TRUE(ran->errors.starts_with(c.err_begins)) << name << "\n" << ran->errors;
  }
  // No case in the list sent a single request.
  EXPECT_EQ(fake_.count(), 0u);
  EXPECT_EQ(fs::read_file(home_.path() + "/.ludra/config.json").value_or(""), config_before);
  // After "--" the words are the command's own.
  Ran r = Run({"task", "add", "--", "--help"});
  EXPECT_EQ(fake_.count(), 1u) << r.err;
}

}  // namespace
}  // namespace ludra::cli
