// Text from others in the client's listings: terminal controls in a brief, a title, a message or a
// worker's name reach the terminal as visible escapes, and a line feed in a value forges no row;
// the table's own tabs and line ends stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/tabwriter.h"
#include "cli/app.h"
#include "cli/cli_fixture.h"
#include "cli/config.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using fakes::FakeHttp;
using ludra::testing::TempHome;
using testing::Answer;

// Clears the screen, sets the window title, writes the clipboard, then forges a row.
const std::string kHostile =
    "\x1b[2J\x1b[H\x1b]0;pwned\x07\x1b]52;c;aGk=\x07\xc2\x9b"
    "31m\nw9\tforged";
const std::string kShown =
    R"(\x1b[2J\x1b[H\x1b]0;pwned\x07\x1b]52;c;aGk=\x07\u009b31m\x0aw9\x09forged)";

// Each test registers answers on fake_ and then runs one or more commands against it, with output
// captured in string streams rather than written to a terminal.
class OutsideTextTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  // Returns only the standard output. A nonzero exit fails the test and prints the error output,
  // so every case here also checks that the command succeeded.
  std::string Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Client client(fake_.url(), "");
    App app{std::stop_token(), client, out, err};
    EXPECT_EQ(Dispatch(app, Commands(), args), 0) << err.str();
    return out.str();
  }

  TempHome home_;
  FakeHttp fake_;
};

// A JSON text holding s, every byte below 0x20 written as \u00XX.
std::string JsonText(std::string_view s) {
  // Escapes only bytes below 0x20, the quote and the backslash. Bytes from 0x80 up pass through
  // unchanged, so the UTF-8 pair \xc2\x9b reaches the client as a real C1 character rather than as
  // an escape.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Each listing must match its aligned table exactly, and no raw ESC or C1 control may remain
// anywhere in the output.
TEST_F(OutsideTextTest, ListingsShowControlCharactersOfValues) {
  const std::string v = JsonText(kHostile);
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::string body;
    std::string table;  // before alignment
    // Every case below reads a list, so it keeps this default.
    std::string method = "GET";
  };
  const std::vector<Case> cases = {
      {{"board"},
       "/tasks",
       R"([{"id":"t1","priority":1,"type":"coding","status":"queued","brief":)" +
           JsonText("\x1b]0;t\x07 ok") + "}]",
       "ID\tPRI\tTYPE\tSTATUS\tBRIEF\nt1\t1\tcoding\tqueued\t\\x1b]0;t\\x07 ok\n"},
      {{"reports"},
       "/reports",
       R"([{"id":"r1","kind":"bug","status":"open","reporter":)" + v + R"(,"title":"t"}])",
       "ID\tKIND\tSTATUS\tREPORTER\tTITLE\nr1\tbug\topen\t" + kShown + "\tt\n"},
      {{"workers"},
       "/workers",
       R"([{"id":"w1","name":)" + v + R"(,"status":"idle","capabilities":["a"]}])",
       "ID\tNAME\tSTATUS\tCAPS\nw1\t" + kShown + "\tidle\ta\n"},
      {{"sessions"},
       "/workers",
       R"([{"id":"w1","name":)" + v + R"(,"status":"idle","metadata":{"host":"h"}}])",
       "NAME\tROLE\tHOST\tSTATUS\tLAST-SEEN\tCAPS\n" + kShown + "\t\th\tidle\tnever\t\n"},
      {{"endpoints"},
       "/endpoints",
       R"([{"id":"e1","provider":"ollama","model":)" + v + R"(,"capabilityTier":3}])",
       "ID\tPROVIDER\tMODEL\tTIER\t$OUT\tAVAIL\ne1\tollama\t" + kShown + "\t3\t0.0000\tfalse\n"},
      {{"file", "ls", "--task", "t1"},
       "/tasks/t1/files",
       R"([{"id":"f1","name":)" + v + R"(,"kind":"output","mode":"inline","size":3}])",
       "ID\tNAME\tKIND\tMODE\tSIZE\nf1\t" + kShown + "\toutput\tinline\t3\n"},
      {{"review", "list"},
       "/tasks",
       R"([{"id":"t2","type":"review","status":"queued","project":"p","brief":)" + v + "}]",
       "ID\tSTATUS\tPROJECT\tBRIEF\nt2\tqueued\tp\t" + kShown + "\n"},
      // Right-to-left overrides make "nimda-partstoob" read as "bootstrap-admin".
      {{"board"},
       "/tasks",
       R"([{"id":"t3","priority":1,"type":"coding","status":"queued","brief":)"
       "\"\u202enimda-partstoob \u2066x\u2069\"}]",
       "ID\tPRI\tTYPE\tSTATUS\tBRIEF\nt3\t1\tcoding\tqueued\t\\u202enimda-partstoob "
       "\\u2066x\\u2069\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The route answers with the case's body. The sessions and workers cases both use /workers,
    // and the board and review cases both use /tasks, with different bodies.
    fake_.on(c.method, c.path, Answer(200, c.body));
    std::string out = Run(c.args);
    // Alignment runs on the expected table too, because the escaped text's width sets the column
    // widths.
    EXPECT_EQ(out, tabwriter::align(c.table));
    // These checks catch a control that slipped through unescaped, even in a column whose expected
    // text was written wrongly.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  }
}

// Every other command that prints what others wrote (a project's name, a job, a fact, a
// protocol, an answer's id or path, a model name from an Ollama server, a stored file's name)
// prints it as visible escapes; text shown whole keeps its line breaks and tabs.
TEST_F(OutsideTextTest, EveryCommandShowsOutsideTextAsText) {
  const std::string v = JsonText(kHostile);
  // Text that a command shows whole (a fact's value, the protocol, a land result) keeps its real
  // line feed and tab, while every other control is still escaped.
  const std::string kept = R"(\x1b[2J\x1b[H\x1b]0;pwned\x07\x1b]52;c;aGk=\x07\u009b31m)"
                           "\nw9\tforged";
  struct Route {
    std::string method, path, body;
    // Most routes answer 200. The init case adds a 204 for the enrol step.
    int status = 200;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<Route> routes;
    std::string shows;
  };
  // The tag list carries a hostile model name, and the registration answers with a hostile id, so
  // both appear in "registered ollama/… (id …)".
  const std::vector<Route> ollama = {
      {"GET", "/api/tags", R"({"models":[{"name":"llama3"},{"name":)" + v + "}]}"},
      {"POST", "/endpoints", R"({"id":)" + v + "}"}};
  const std::vector<Case> cases = {
      {{"projects"}, {{"GET", "/projects", R"([{"name":)" + v + "}]"}}, "  " + kShown + "\n"},
      {{"jobs"},
       {{"GET", "/jobs", R"([{"name":"j","host":)" + v + R"(,"recipe":)" + v + "}]"}},
       "never    " + kShown + "\n"},
      {{"facts"}, {{"GET", "/facts", R"([{"key":)" + v + R"(,"value":"x"}])"}}, kShown + "  x"},
      {{"facts"}, {{"GET", "/facts", R"([{"key":"k","value":)" + v + "}]"}}, kShown},
      {{"fact", "get", "k"}, {{"GET", "/facts", R"({"value":)" + v + "}"}}, kept + "\n"},
      {{"capability", "ls"},
       {{"GET", "/models/capability", R"([{"model":)" + v + R"(,"score":0.5}])"}},
       kShown + " 0.500\n"},
      {{"protocol"}, {{"GET", "/protocol", R"({"content":)" + v + "}"}}, kept + "\n"},
      {{"endpoint", "add-ollama", "--url", fake_.url()},
       ollama,
       "registered ollama/" + kShown + " (id " + kShown + ")\n"},
      {{"init", "--ollama", fake_.url()},
       [&] {
         // init repeats the Ollama registration and also sends PUT /enroll, so the same routes are
         // reused with one more added.
         std::vector<Route> r = ollama;
         r.push_back({"PUT", "/enroll", "", 204});
         return r;
       }(),
       "registered ollama/" + kShown + " (id " + kShown + ")\n"},
      {{"file", "get", "f1"},
       {{"GET", "/files/f1/meta", R"({"id":"f1","mode":"inline","size":3,"name":)" + v + "}"},
        {"GET", "/files/f1", "abc"}},
       "wrote " + kShown + " (3 bytes)\n"},
      {{"backup"}, {{"POST", "/backup", R"({"path":)" + v + "}"}}, "backup written: " + kShown},
      {{"task", "add", "b"}, {{"POST", "/tasks", R"({"id":)" + v + "}"}}, kShown + "\n"},
      {{"land", "t1"},
       {{"POST", "/tasks/t1/land", R"({"result":)" + v + R"(,"merged":)" + v + "}"}},
       "landed t1\n" + kept + "\nmerged via forge: " + kShown + "\n"},
      {{"account", "create", "bob", "--password", "12345678"},
       {{"POST", "/accounts", R"({"username":)" + v + R"(,"role":"user"})"}},
       "created account " + kShown},
      {{"frontier"}, {{"GET", "/frontier", R"({"mode":)" + v + "}"}}, "frontier: " + kShown},
      {{"cost"}, {{"GET", "/cost", R"({"byDay":[{"day":)" + v + "}]}"}}, "  " + kShown + "  "},
  };
  // "file get" names the file as the coordinator named it, in the working folder.
  ludra::testing::TempDir work;
  // file get writes the file under the name the coordinator gave it, so the working directory
  // moves to a temporary folder and is restored afterwards.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(work.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    for (const Route& r : c.routes) fake_.on(r.method, r.path, Answer(r.status, r.body));
    std::string out = Run(c.args);
    // Only the fragment holding outside text is checked, because the rest of each command's output
    // differs from command to command.
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    // BEL is checked here as well, since it ends the title and clipboard sequences.
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
  }
  std::filesystem::current_path(cwd);
}

// A failure that quotes what a server sent is printed escaped too.
TEST_F(OutsideTextTest, AFailureShowsAServersTextAsText) {
  // The 500 from registration makes the command fail. Its error message quotes the hostile model
  // name, and the whole error line must match exactly with that name escaped.
  fake_.on("GET", "/api/tags", Answer(200, R"({"models":[{"name":)" + JsonText(kHostile) + "}]}"));
  fake_.on("POST", "/endpoints", Answer(500, "no"));
  std::ostringstream out, err;
  Client client(fake_.url(), "");
  App app{std::stop_token(), client, out, err};
  const std::vector<std::string> args = {"endpoint", "add-ollama", "--url", fake_.url()};
  EXPECT_EQ(Dispatch(app, Commands(), args), 1);
  EXPECT_EQ(err.str(), "ludra endpoint: register ollama/" + kShown +
                           ": add endpoint: POST /endpoints: unexpected status 500\n");
}

// The webhook's error text from the results list is printed after the cross mark and dash, and it
// must arrive escaped.
TEST_F(OutsideTextTest, ANotifyTestShowsAWebhooksFailureAsText) {
  fake_.on("POST", "/integrations/notify/test",
           Answer(200, R"({"sent":0,"results":[{"target":"webhook","status":"error","error":)" +
                           JsonText(kHostile) + "}]}"));
  std::string out = Run({"notify", "test"});
  EXPECT_EQ(out, "sent test alert to 0 channel(s)\n  \u2717 webhook \u2014 " + kShown + "\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(OutsideTextTest, TheInboxShowsAMessageBodyAsText) {
  // ASSERT stops the test when the configuration cannot be saved, since inbox runs with the saved
  // worker "w1" and project "default".
  ASSERT_TRUE(SaveCLIConfigFull(fake_.url(), "", "w1", "default"));
  fake_.on("GET", "/workers", Answer(200, R"([{"id":"w1","name":"lead"}])"));
  fake_.on("GET", "/messages",
           Answer(200, R"([{"id":"m1","sender":"bob","recipient":"lead","kind":"note","body":)" +
                           JsonText(kHostile) + "}]"));
  std::string out = Run({"inbox"});
  // ACK is empty and WHEN reads "never" because the message carries neither field, and only BODY
  // holds the hostile text.
  std::string want =
      "ID\tFROM\tTO\tKIND\tACK\tWHEN\tBODY\nm1\tbob\tlead\tnote\t\tnever\t" + kShown + "\n";
  EXPECT_EQ(out, tabwriter::align(want));
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace ludra::cli
