// The list commands that read their answer record by record, against a fake coordinator: rows in
// the order each command shows them whatever order they come in, the same table when the answer
// is not in the plain form and the ordinary reader reads it again (even after some rows were
// read), and the ordinary reader's failure.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/tabwriter.h"
#include "cli/app.h"
#include "cli/cli_fixture.h"
#include "net/http_client.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using fakes::FakeHttp;
using ludra::testing::TempHome;
using testing::Answer;

class ListCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  // The command's exit status, output and error output with body as every answer.
  std::vector<std::string> Run(const std::vector<std::string>& args, const std::string& body) {
    fake_.otherwise([body](const fakes::RecordedRequest&) { return Answer(200, body); });
    std::ostringstream out, err;
    Client client(fake_.url(), "");
    App app{std::stop_token(), client, out, err};
    int status = Dispatch(app, Commands(), args);
    return {std::to_string(status), out.str(), err.str()};
  }

  TempHome home_;
  FakeHttp fake_;
};

struct Case {
  std::vector<std::string> args;
  // Forms of one answer: the plain one, then others only the ordinary reader reads (a key in
  // another case, at the start or after some records).
  std::vector<std::string> bodies;
  std::string table;  // before alignment
};

TEST_F(ListCommandsTest, RowsInTheirOrderWhateverTheAnswersForm) {
  const std::string long_title(60, 't');
  const std::vector<Case> cases = {
      {{"facts"},
       {R"([{"key":"b","value":"2"},{"key":"a","value":"1"},{"key":"c","value":"3"}])",
        R"([{"Key":"b","value":"2"},{"key":"a","value":"1"},{"key":"c","value":"3"}])",
        R"([{"key":"b","value":"2"},{"key":"a","value":"1"},{"KEY":"c","value":"3"}])"},
       "KEY\tVALUE\tUPDATED\na\t1\tnever\nb\t2\tnever\nc\t3\tnever\n"},
      {{"jobs"},
       {R"([{"name":"z","host":"h"},{"name":"m","host":"1"},{"name":"m","host":"2"}])",
        R"([{"name":"z","host":"h"},{"name":"m","host":"1"},{"Name":"m","host":"2"}])"},
       "NAME\tHOST\tSCHEDULE\tSTATUS\tUPDATED\tRECIPE\nm\t1\t\t\tnever\t\nm\t2\t\t\tnever\t\n"
       "z\th\t\t\tnever\t\n"},
      {{"workers"},
       {R"([{"id":"w2","name":"zed","capabilities":["x","y"]},{"id":"w1","name":"amy"},)"
        R"({"id":"w3","name":"amy","status":"idle"}])",
        R"([{"id":"w2","name":"zed","capabilities":["x","y"]},{"id":"w1","name":"amy"},)"
        R"({"id":"w3","NAME":"amy","status":"idle"}])"},
       "ID\tNAME\tSTATUS\tCAPS\nw1\tamy\t\t\nw3\tamy\tidle\t\nw2\tzed\t\tx, y\n"},
      {{"claims"},
       {R"([{"id":"c2","worker":"w","paths":["a","b"]},{"id":"c1","note":"n"}])",
        R"([{"id":"c2","worker":"w","paths":["a","b"]},{"ID":"c1","note":"n"}])"},
       "ID\tWORKER\tPATHS\tBRANCH\tNOTE\nc2\tw\ta,b\t\t\nc1\t\t\t\tn\n"},
      {{"reports"},
       {R"([{"id":"r2","title":")" + long_title + R"("},{"id":"r1","title":"short"}])",
        R"([{"id":"r2","title":")" + long_title + R"("},{"id":"r1","Title":"short"}])"},
       "ID\tKIND\tSTATUS\tREPORTER\tTITLE\nr2\t\t\t\t" + long_title.substr(0, 47) +
           "\u2026\nr1\t\t\t\tshort\n"},
  };
  for (const Case& c : cases) {
    for (const std::string& body : c.bodies) {
      EXPECT_EQ(Run(c.args, body), (std::vector<std::string>{"0", tabwriter::align(c.table), ""}))
          << c.args[0] << ": " << body;
    }
  }
  // Empty lists.
  for (const char* body : {"[]", "null", " [ ] "}) {
    EXPECT_EQ(Run({"facts"}, body), (std::vector<std::string>{"0", "(no facts)\n", ""}));
    EXPECT_EQ(Run({"jobs"}, body), (std::vector<std::string>{"0", "(no jobs)\n", ""}));
    EXPECT_EQ(Run({"workers"}, body)[1], tabwriter::align("ID\tNAME\tSTATUS\tCAPS\n"));
  }
}

TEST_F(ListCommandsTest, TheOrdinaryReadersFailureEvenAfterSomeRows) {
  const std::string body = R"([{"key":"a","value":"1"},{"key":"b","updated":"soon"}])";
  std::vector<std::string> ran = Run({"facts"}, body);
  EXPECT_EQ(ran[0], "1");
  EXPECT_EQ(ran[1], "");
  EXPECT_TRUE(
      ran[2].starts_with("ludra facts: list facts: decode GET /facts?project=default "
                         "response: "))
      << ran[2];
  ran = Run({"workers"}, R"([{"id":"w1"},{"id":"w2"})");
  EXPECT_EQ(ran[0], "1");
  EXPECT_TRUE(ran[2].starts_with("ludra workers: list workers: decode GET /workers response: "))
      << ran[2];
}

}  // namespace
}  // namespace ludra::cli
