// Help and option words on the real program against a recording fake coordinator: help of every
// command of the command table (and of the subcommands its handlers choose) prints the command's
// usage lines and sends nothing, and a command without options takes a word that reads as an
// option (or "help") for an option error instead of acting on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/proc.h"
#include "cli/app.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using fakes::FakeHttp;
using ludra::testing::TempDir;
using ludra::testing::TempHome;
using Words = std::vector<std::string>;

// The files under dir with their contents, in a stable order.
std::vector<std::pair<std::string, std::string>> Tree(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    files.emplace_back(e.path().string(), fs::read_file(e.path().string()).value_or("?"));
  }
  std::sort(files.begin(), files.end());
  return files;
}

class HelpTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  // The program with args, in an empty working folder, with the fake as its coordinator.
  proc::Outcome Run(const Words& args) {
    std::vector<std::string> argv = {LUDRA_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options opts;
    opts.merge_stderr = false;
    opts.dir = work_.path();
    opts.timeout = std::chrono::seconds(60);
    opts.env = std::vector<std::string>{"HOME=" + home_.path(), "LUDRA_COORDINATOR=" + fake_.url(),
                                        "LUDRA_TOKEN=tok", "PATH=/usr/bin:/bin"};
    auto ran = proc::run(argv, opts);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
    return ran ? *ran : proc::Outcome{};
  }

  // A registered session, so the session commands go as far as their calls.
  void WriteConfig() {
    ASSERT_TRUE(fs::make_dirs(home_.path() + "/.ludra", 0700));
    ASSERT_TRUE(fs::write_file(
        home_.path() + "/.ludra/config.json",
        R"({"coordinator":")" + fake_.url() + R"(","token":"tok","worker":"w1","project":"p"})",
        0600));
  }

  TempHome home_;
  TempDir work_;
  FakeHttp fake_;
};

// "usage: ludra WORD" as a whole word: "claim" is not found in "claims".
bool ShowsUsageOf(const std::string& err, const std::string& word) {
  const std::string line = "usage: ludra " + word;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    if (at > 0 && err[at - 1] != '\n') continue;
    const size_t end = at + line.size();
    if (end == err.size() || err[end] == ' ' || err[end] == '\n') return true;
  }
  return false;
}

// One command line asking for help: the command word whose usage it must print, and the line.
struct HelpLine {
  std::string word;
  Words args;
};

// Every command of the table, and every subcommand of the table or of a handler, asking for help;
// a subcommand with enough words for its handler to run as far as its options.
std::vector<HelpLine> HelpLines() {
  // The subcommands handlers choose themselves, which the dispatcher's table does not list.
  const std::vector<std::pair<std::string, Words>> own = {
      {"file", {"add", "get", "ls"}},
      {"review", {"list", "show", "claim", "approve", "reject"}},
      {"github", {"set", "show"}},
      {"forge", {"set", "show", "rm", "default"}},
      {"report", {"bug", "feature", "status"}},
      {"token", {"create", "ls", "revoke"}},
      {"account", {"create", "ls", "disable", "enable", "role", "rm"}},
      {"audit", {"verify"}},
      {"capability", {"set", "ls"}},
      {"diag", {"list", "export"}},
      {"budget", {"show", "set", "rm"}},
      {"policy", {"show", "set", "rm"}},
      {"land-policy", {"show", "set", "rm"}},
      {"frontier", {"status", "off", "on", "auto"}},
      {"notify", {"targets", "show", "set", "test", "rm"}},
      {"tracker", {"providers", "show", "set", "rm"}},
      {"sso", {"show", "set", "enable", "disable"}},
      {"saml", {"show", "set", "enable", "disable"}},
  };
  std::vector<HelpLine> lines;
  for (const Command& cmd : Commands()) {
    Words subs;
    for (const Subcommand& sub : cmd.subs) subs.emplace_back(sub.word);
    for (const auto& [word, words] : own) {
      if (word == cmd.word) subs.insert(subs.end(), words.begin(), words.end());
    }
    const std::string word(cmd.word);
    lines.push_back({word, {word, "--help"}});
    lines.push_back({word, {word, "-h", "x"}});
    for (const std::string& sub : subs) {
      lines.push_back({word, {word, sub, "--help"}});
      lines.push_back({word, {word, sub, "x", "y", "z", "-help"}});
    }
  }
  return lines;
}

std::string LineName(const ::testing::TestParamInfo<HelpLine>& info) {
  std::string name;
  for (const std::string& arg : info.param.args) {
    if (!name.empty()) name += '_';
    for (char c : arg) name += std::isalnum(static_cast<unsigned char>(c)) ? c : 'X';
  }
  return name;
}

class HelpLineTest : public HelpTest, public ::testing::WithParamInterface<HelpLine> {};

TEST_P(HelpLineTest, PrintsTheCommandsUsageAndSendsNothing) {
  WriteConfig();
  const auto home_before = Tree(home_.path());
  auto ran = Run(GetParam().args);
  EXPECT_EQ(ran.exit_status, 0);
  EXPECT_EQ(ran.output, "");
  EXPECT_TRUE(ShowsUsageOf(ran.errors, GetParam().word)) << ran.errors;
  EXPECT_EQ(fake_.count(), 0u);
  EXPECT_EQ(Tree(home_.path()), home_before);
  EXPECT_EQ(Tree(work_.path()).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, HelpLineTest, ::testing::ValuesIn(HelpLines()), LineName);

// Help of a command with options prints its option list and then its usage lines; once the
// option parse ended the program before the usage lines.
TEST_F(HelpTest, HelpOfACommandWithOptionsPrintsTheOptionsAndTheUsage) {
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"workers", "--help"},
       "Usage of workers:\nusage: ludra workers\nusage: ludra workers rm "
       "<id...>\n"},
      {{"endpoints", "--help"}, "Usage of endpoints:\nusage: ludra endpoints\n"},
      {{"cost", "-h"},
       "Usage of cost:\n  -since int\n    \tonly count ledger rows at/after this Unix timestamp\n"
       "usage: ludra cost [--since]\n"},
  };
  for (const auto& [args, err] : cases) {
    auto ran = Run(args);
    EXPECT_EQ(ran.exit_status, 0) << args[0];
    EXPECT_EQ(ran.errors, err);
  }
  EXPECT_EQ(fake_.count(), 0u);
}

// A command without options: a word that reads as an option, or "help", is an option error and
// nothing is sent; after "--" such a word is the command's own.
TEST_F(HelpTest, ACommandWithoutOptionsActsOnNoOptionWord) {
  struct Case {
    Words args;
    int status;
    std::string err_begins;
  };
  const std::vector<Case> cases = {
      {{"backup", "-?"},
       2,
       "flag provided but not defined: -?\nUsage of backup:\nusage: ludra "
       "backup\n"},
      {{"backup", "help"}, 2, "unexpected argument \"help\" (--help asks for the usage)\n"},
      {{"backup", "--help=true"}, 0, "Usage of backup:\nusage: ludra backup\n"},
      {{"workers", "rm", "-?"}, 2, "flag provided but not defined: -?\nUsage of workers rm:\n"},
      {{"workers", "rm", "w1", "-x"}, 2, "flag provided but not defined: -x\n"},
      {{"endpoint", "rm", "--all"}, 2, "flag provided but not defined: -all\n"},
      {{"token", "revoke", "-?"}, 2, "flag provided but not defined: -?\n"},
      {{"job", "rm", "--usage"}, 2, "flag provided but not defined: -usage\n"},
      {{"job", "rm", "help"}, 2, "unexpected argument \"help\""},
      {{"fact", "get", "-k"}, 2, "flag provided but not defined: -k\n"},
      {{"fact", "set", "-k", "v"}, 2, "flag provided but not defined: -k\n"},
      {{"unclaim", "-1"}, 2, "flag provided but not defined: -1\n"},
      {{"msg", "ack", "-m"}, 2, "flag provided but not defined: -m\n"},
      {{"account", "rm", "-bob"}, 2, "flag provided but not defined: -bob\n"},
      {{"report", "status", "r1", "-done"}, 2, "flag provided but not defined: -done\n"},
      {{"frontier", "on", "-x"}, 2, "flag provided but not defined: -x\n"},
      {{"sso", "disable", "-x"}, 2, "flag provided but not defined: -x\n"},
      {{"review", "approve", "-x"}, 2, "flag provided but not defined: -x\n"},
      {{"task", "project", "t1", "-p"}, 2, "flag provided but not defined: -p\n"},
      {{"file", "get", "f1", "-o"}, 2, "flag provided but not defined: -o\n"},
      {{"session", "heartbeat", "-x"}, 2, "flag provided but not defined: -x\n"},
      {{"projects", "---x"}, 2, "bad flag syntax: ---x\n"},

  };
  WriteConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto ran = Run(c.args);
    EXPECT_EQ(ran.exit_status, c.status);
    EXPECT_EQ(ran.output, "");
    EXPECT_TRUE(ran.errors.starts_with(c.err_begins)) << ran.errors;
  }
  EXPECT_EQ(fake_.count(), 0u);

  // After "--" the words are the command's own, and a value may begin with "-".
  fakes::ScriptedResponse gone;
  gone.status = 204;
  fake_.on("DELETE", "/jobs/-odd", gone);
  fake_.on("PUT", "/facts", gone);
  for (const Words& args : {Words{"job", "rm", "--", "-odd"}, Words{"fact", "set", "k", "-1"}}) {
    auto ran = Run(args);
    EXPECT_EQ(ran.exit_status, 0) << ran.errors;
  }
  ASSERT_EQ(fake_.count(), 2u);
  EXPECT_EQ(fake_.requests()[0].target, "/jobs/-odd");
  EXPECT_NE(fake_.requests()[1].body.find(R"("value":"-1")"), std::string::npos)
      << fake_.requests()[1].body;
}

}  // namespace
}  // namespace ludra::cli
