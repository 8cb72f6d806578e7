// Machine set-up, runner update, audit verification and file downloads through the dispatcher,
// against fake coordinators and a fake Ollama server, with a temporary home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/url.h"
#include "cli/app.h"
#include "cli/cli_fixture.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "net/http_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using fakes::FakeHttp;
using ludra::testing::ScopedEnv;
using ludra::testing::TempDir;
using ludra::testing::TempHome;
using testing::Answer;
using Words = std::vector<std::string>;
using nlohmann::json;

// Exit status and captured streams of one dispatch. -1 is only the default.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// fake_ stands in for the coordinator and ollama_ for a separate local Ollama server, each with
// its own URL and request log.
class SetupCommandsTest : public ::testing::Test {
 protected:
  // These keys decide which frontier providers init detects, so the host's values must not leak
  // into the expectations.
  void SetUp() override {
    net::global_init();
    env_.Unset("OPENAI_API_KEY");
    env_.Unset("XAI_API_KEY");
  }

  // Takes the whole command line. An empty token runs the CLI without one, and a short timeout
  // lets the stalled download be cut.
  Ran Run(const Words& args, const std::string& token = "tok",
          std::chrono::milliseconds timeout = kClientTimeout) {
    std::ostringstream out, err;
    Client client(fake_.url(), token, timeout);
    App app{std::stop_token(), client, out, err};
    int status = Dispatch(app, Commands(), args);
    return {status, out.str(), err.str()};
  }

  // Matches on path rather than target, so query strings do not affect the match.
  std::vector<fakes::RecordedRequest> Sent(const std::string& method, const std::string& path) {
    std::vector<fakes::RecordedRequest> got;
    for (const auto& r : fake_.requests()) {
      if (r.method == method && r.path == path) got.push_back(r);
    }
    return got;
  }

  // A missing file becomes "<missing>", so comparisons fail with a readable value instead of
  // crashing.
  static std::string Slurp(const std::string& file) {
    auto text = fs::read_file(file);
    return text ? *text : "<missing>";
  }

  TempHome home_;
  ScopedEnv env_;
  FakeHttp fake_;
  FakeHttp ollama_;
};

// Only ok false gives status 1, with the alarm line on standard output and a short error on
// standard error. A nonzero legacy count adds a note to the intact line. With entries 5 and
// brokenAt 42, the line says 4 were verified before it.
TEST_F(SetupCommandsTest, AuditVerifyEndsWithStatusOneOnlyWhenTheChainIsBroken) {
  struct Case {
    std::string answer;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"entries":7,"legacy":0,"brokenAt":0})", 0,
       "audit chain intact \u2014 7 entries verified\n", ""},
      {R"({"ok":true,"entries":7,"legacy":3,"brokenAt":0})", 0,
       "audit chain intact \u2014 7 entries verified (3 legacy pre-chaining rows skipped)\n", ""},
      {R"({"ok":false,"entries":5,"legacy":0,"brokenAt":42})", 1,
       "\u26a0 AUDIT TAMPERING DETECTED \u2014 chain breaks at entry id 42 (4 verified before "
       "it)\n",
       "ludra audit: audit chain broken at entry id 42\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Re-registering for each case replaces the previous answer.
    fake_.on("GET", "/audit/verify", Answer(200, c.answer));
    Ran r = Run({"audit", "verify"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(SetupCommandsTest, FileGetNeverDestroysAnExistingFileOnAFailedDownload) {
  TempDir work;
  const std::string dest = work.file("keep.bin");
  // Metadata for an inline file of 9 bytes. The download itself comes from /files/f1.
  fake_.on("GET", "/files/f1/meta",
           Answer(200, R"({"id":"f1","name":"dir/keep.bin","size":9,"mode":"inline"})"));
  struct Case {
    std::string name;
    fakes::ScriptedResponse download;
    std::string err;
  };
  // Sends "half" and then stalls for two seconds, well past the 500 ms client timeout used below.
  fakes::ScriptedResponse stalled = Answer(200);
  // Half the content, then nothing until the client's time-out cuts the transfer.
  stalled.stream = [](const fakes::StreamWrite& write) {
    write("half");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  };
  // The cut-short error's wording comes from the transfer layer, so only a non-empty message is
  // required.
  const std::vector<Case> cases = {
      {"refused", Answer(500, "boom"), "ludra file: download file: status 500\n"},
      {"cut short", stalled, "ludra file: .+\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same existing file, so a failed download must leave it as it was.
    ASSERT_TRUE(fs::write_file(dest, "old content", 0644));
    fake_.on("GET", "/files/f1", c.download);
    Ran r = Run({"file", "get", "f1", dest}, "tok", std::chrono::milliseconds(500));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(Slurp(dest), "old content");
    // Nothing is left beside it either.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(work.path()))
      files += !e.is_directory();
    EXPECT_EQ(files, 1u);
  }

  // A whole download replaces the file, with the stored name's last element as default.
  fake_.on("GET", "/files/f1", Answer(200, "new bytes"));
  Ran r = Run({"file", "get", "f1", dest});
  EXPECT_EQ(r.status, 0) << r.err;
  // "new bytes" is 9 bytes, the same as the size in the metadata.
  EXPECT_EQ(r.out, "wrote " + dest + " (9 bytes)\n");
  EXPECT_EQ(Slurp(dest), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then put back straight away. The
  // new file must have 0666 less the process mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  fake_.on("GET", "/files/d1/meta",
           Answer(200, R"({"id":"d1","name":"x","mode":"direct","src":"gpu1:/data/x"})"));
  // A direct-mode file is not downloaded. The error names where it lives, taken from src.
  r = Run({"file", "get", "d1"});
  EXPECT_EQ(r.err, "ludra file: file d1 is direct (at gpu1:/data/x); fetch it from there\n");
}

TEST_F(SetupCommandsTest, FileAddUploadsTheContentAndWithFastItsSource) {
  TempDir work;
  ASSERT_TRUE(fs::write_file(work.file("in.dat"), "abc", 0644));
  // Kept so the working directory can be restored. It is restored before any ASSERT, so a failure
  // cannot leave later tests in the temporary folder.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(work.path());
  fake_.on("POST", "/files",
           Answer(200, R"({"id":"f1","name":"in.dat","size":3,"mode":"inline","kind":"input"})"));
  Ran r = Run({"file", "add", "--fast", "--kind", "training", "./in.dat"});
  std::filesystem::current_path(cwd);
  ASSERT_EQ(r.status, 0) << r.err;
  // Output is tab-separated: id, name, mode and size, taken from the coordinator's answer.
  EXPECT_EQ(r.out, "f1\tin.dat\tinline\t3 bytes\n");
  EXPECT_EQ(fake_.last().body, "abc");
  // With --fast, src is this host's name, a colon and the file's absolute path, so "./in.dat" is
  // resolved against the working directory. Query keys go out sorted, with an empty task.
  const std::string src = HostName() + ":" + work.path() + "/in.dat";
  EXPECT_EQ(fake_.last().target,
            "/files?kind=training&name=in.dat&src=" + url::query_escape(src) + "&task=");
}

TEST_F(SetupCommandsTest, InitKeepsTheOperatorsTokenAndMintsARunnerJoinToken) {
  // An earlier saved configuration whose token must survive while its coordinator, worker and
  // project are replaced.
  ASSERT_TRUE(SaveCLIConfigFull("http://old", "optok", "w-old", "proj-old"));
  env_.Set("XAI_API_KEY", "xai-key");
  env_.Set("OPENAI_API_KEY", "oa-key");
  fake_.on("GET", "/tokens", Answer(200, "[]"));
  fake_.on("POST", "/tokens", Answer(200, R"({"id":"t9","secret":"lud_runner"})"));
  fake_.on("PUT", "/enroll", Answer(204));
  fake_.on("POST", "/endpoints", Answer(200, R"({"id":"e1"})"));
  // Two local models, so two endpoints are registered.
  ollama_.on("GET", "/api/tags", Answer(200, R"({"models":[{"name":"llama3"},{"name":"qwen"}]})"));
  Ran r = Run({"init", "--ollama", ollama_.url()}, "optok");
  ASSERT_EQ(r.status, 0) << r.err;

  // Exactly one runner-role token is minted, authorized with the operator's own token.
  auto minted = Sent("POST", "/tokens");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(json::parse(minted[0].body)["role"], "runner");
  EXPECT_EQ(minted[0].header("Authorization"), "Bearer optok");

  // The operator token is kept, the coordinator becomes the one used, the worker is cleared and
  // the project becomes "default".
  const CLIConfig cfg = LoadConfig();
  EXPECT_EQ(cfg.token, "optok");
  EXPECT_EQ(cfg.coordinator, fake_.url());
  EXPECT_EQ(cfg.worker, "");
  EXPECT_EQ(cfg.project, "default");

  auto enroll = Sent("PUT", "/enroll");
  ASSERT_EQ(enroll.size(), 1u);
  EXPECT_EQ(enroll[0].header("Authorization"), "Bearer optok");
  json profile = json::parse(enroll[0].body);
  // With frontier keys present, review caps include frontier. OpenAI comes first although the xAI
  // key was set first, and the xAI endpoint uses model grok-2.
  EXPECT_EQ(profile["capabilities"], json({"can-code"}));
  EXPECT_EQ(profile["reviewCaps"], json({"frontier", "can-review"}));
  ASSERT_EQ(profile["frontierEndpoints"].size(), 2u);
  EXPECT_EQ(profile["frontierEndpoints"][0]["provider"], "openai");
  EXPECT_EQ(profile["frontierEndpoints"][0]["apiKey"], "oa-key");
  EXPECT_EQ(profile["frontierEndpoints"][1]["model"], "grok-2");

  auto eps = Sent("POST", "/endpoints");
  ASSERT_EQ(eps.size(), 2u);
  // The second registration is for qwen, the second model listed, at the Ollama URL with tier 3.
  json ep = json::parse(eps[1].body);
  EXPECT_EQ(ep["provider"], "ollama");
  EXPECT_EQ(ep["model"], "qwen");
  EXPECT_EQ(ep["address"], ollama_.url());
  EXPECT_EQ(ep["capabilityTier"], 3);
  EXPECT_EQ(ep["available"], true);

  // Both endpoints report id e1 because the fake gives the same answer for each POST.
  EXPECT_EQ(r.out,
            "enrollment profile set (frontier providers: [openai grok])\n"
            "registered ollama/llama3 (id e1)\nregistered ollama/qwen (id e1)\n\n"
            "\u2713 coordinator: " +
                fake_.url() +
                "\n\u2713 join token:  lud_runner\n\n"
                "Run this on every other machine:\n  ludra runner join " +
                fake_.url() + " --token lud_runner --install\n");
}

// Each init leaves one live join token: the earlier ones go once the new one is shown, and a new
// one that a failed init never showed goes instead.
TEST_F(SetupCommandsTest, InitReplacesEarlierJoinTokens) {
  // Only "old" qualifies for replacement. "gone" is already revoked, "lab" belongs to another
  // project, and "ops" has another name.
  fake_.on("GET", "/tokens",
           Answer(200, R"([{"id":"old","name":"runner join","role":"runner","project":""},)"
                       R"({"id":"gone","name":"runner join","role":"runner","revoked":true},)"
                       R"({"id":"lab","name":"runner join","role":"runner","project":"lab"},)"
                       R"({"id":"ops","name":"ops","role":"runner","project":""}])"));
  fake_.on("POST", "/tokens", Answer(200, R"({"id":"new","secret":"lud_runner"})"));
  fake_.on("DELETE", "/tokens/old", Answer(204));
  fake_.on("DELETE", "/tokens/new", Answer(204));
  // A failing enrollment makes the first init fail after the new token was minted.
  fake_.on("PUT", "/enroll", Answer(500));
  Ran r = Run({"init", "--ollama", "http://127.0.0.1:1"}, "optok");
  EXPECT_EQ(r.status, 1);
  auto revoked = [&] {
    std::vector<std::string> paths;
    for (const auto& req : fake_.requests()) {
      if (req.method == "DELETE") paths.push_back(req.path);
    }
    return paths;
  };
  // The failed init deletes only the token it had just minted and never prints its secret.
  EXPECT_EQ(revoked(), std::vector<std::string>{"/tokens/new"});
  EXPECT_EQ(r.out.find("lud_runner"), std::string::npos) << r.out;

  fake_.on("PUT", "/enroll", Answer(204));
  // The fake still lists the same four tokens, so success deletes "old". The log now holds both
  // deletions.
  r = Run({"init", "--ollama", "http://127.0.0.1:1"}, "optok");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(revoked(), (std::vector<std::string>{"/tokens/new", "/tokens/old"}));
  EXPECT_NE(r.out.find("revoked earlier join token old; machines that joined with it must join "
                       "again\n\n\u2713 coordinator: "),
            std::string::npos)
      << r.out;
}

TEST_F(SetupCommandsTest, InitWithoutATokenMakesARandomJoinTokenAndGoesOnWithoutOllama) {
  fake_.on("PUT", "/enroll", Answer(204));
  // With no operator token, nothing is minted and the saved token stays empty. Port 1 on localhost
  // gives an unreachable Ollama.
  Ran r = Run({"init", "--ollama", "http://127.0.0.1:1"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Sent("POST", "/tokens").empty());
  // With no frontier keys set, frontierEndpoints is sent as JSON null.
  EXPECT_EQ(json::parse(Sent("PUT", "/enroll")[0].body)["frontierEndpoints"], nullptr);
  EXPECT_EQ(LoadConfig().token, "");
  std::smatch m;
  // The join token is 32 lowercase hex characters. [^]* matches the rest of the output, newlines
  // included.
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("enrollment profile set \\(no frontier providers \u2014 set "
                 "OPENAI_API_KEY/XAI_API_KEY to add\\)\n"
                 "warning: no local Ollama at http://127.0.0.1:1 \\(reach ollama at "
                 "http://127.0.0.1:1: .*\\) \u2014 skipping local endpoint registration\n\n"
                 "\u2713 coordinator: .*\n\u2713 join token:  ([0-9a-f]{32})\n[^]*")))
      << r.out;

  // A refused profile is the command's failure; the configuration stays saved.
  fake_.on("PUT", "/enroll", Answer(403));
  r = Run({"init", "--ollama", "http://127.0.0.1:1"}, "");
  EXPECT_EQ(r.status, 1);
  // A refused profile is wrapped with "set enroll profile: ".
  EXPECT_EQ(r.err, "ludra init: set enroll profile: PUT /enroll: unexpected status 403\n");
}

TEST_F(SetupCommandsTest, ServiceUnitQuotesItsPathsForTheServiceManager) {
  // Both paths are double-quoted with inner quotes and backslashes escaped. "%" doubles to "%%"
  // and "$" doubles to "$$", so "50%/$x\y" becomes "50%%/$$x\\y". A blank needs only the quotes.
  EXPECT_EQ(ServiceUnit("/opt/my bin/ludra-runner", "/home/a \"b\"/50%/$x\\y.json"),
            "[Unit]\nDescription=Torvik runner\nAfter=network-online.target\n\n[Service]\n"
            "ExecStart=\"/opt/my bin/ludra-runner\" --config "
            "\"/home/a \\\"b\\\"/50%%/$$x\\\\y.json\"\n"
            "Restart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n");
}

TEST_F(SetupCommandsTest, RunnerJoinWritesTheRunnerConfigAndAVerifiableUnit) {
  // The profile carries reviewCaps, which the runner file must not copy.
  fake_.on("GET", "/enroll",
           Answer(200, R"({"capabilities":["can-code","gpu"],"reviewCaps":["x"],)"
                       R"("frontierRefInPerMtok":3,"frontierRefOutPerMtok":15,)"
                       R"("pollIntervalSec":4,"heartbeatIntervalSec":20,"frontierEndpoints":)"
                       R"([{"provider":"openai","baseURL":"","model":"gpt-4o","apiKey":"k",)"
                       R"("tier":5,"costInPerMtok":1,"costOutPerMtok":2}]})"));
  // --ollama is given with a trailing slash, and the tags request arrives as "//api/tags", so the
  // URL is joined as given.
  ollama_.on("GET", "//api/tags", Answer(200, R"({"models":[{"name":"llama3"}]})"));
  TempDir bin;
  // A blank and "%1" in the executable's path exercise the unit's quoting.
  const std::string exe = bin.path() + "/my bin %1/ludra-runner";
  std::filesystem::create_directories(bin.path() + "/my bin %1");
  ASSERT_TRUE(fs::write_file(exe, "#!/bin/sh\n", 0755));
  TempDir empty_path;
  env_.Set("PATH", empty_path.path());  // no systemctl: the hint, and still success

  // The CLI runs with no token of its own. The join token comes only from --token.
  Ran r = Run({"runner", "join", fake_.url(), "--token", "jt", "--name", "r1", "--ollama",
               ollama_.url() + "/", "--install", "--runner-bin", exe},
              "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake_.last().header("Authorization"), "Bearer jt");
  const std::string config = home_.path() + "/.ludra/runner.json";
  // Two endpoints: one for the local model plus the one frontier endpoint from the profile.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "wrote runner config to " + config + " (2 endpoints)\n");
  EXPECT_NE(r.out.find("systemd not available ("), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("start it with:  " + exe + " --config " + config + "\n")) << r.out;

  json file = json::parse(Slurp(config));
  EXPECT_EQ(file["coordinator"], fake_.url());
  EXPECT_EQ(file["token"], "jt");
  EXPECT_EQ(file["name"], "r1");
  EXPECT_EQ(file["capabilities"], json({"can-code", "gpu"}));
  EXPECT_EQ(file["pollIntervalSec"], 4);
  // Review caps from the profile are not written to the runner file.
  EXPECT_FALSE(file.contains("reviewCaps"));
  ASSERT_EQ(file["endpoints"].size(), 2u);
  // The local endpoint comes first, keeps the given base URL with its trailing slash, and has tier
  // 3 with zero costs.
  EXPECT_EQ(file["endpoints"][0],
            json::parse(R"({"provider":"ollama","baseURL":")" + ollama_.url() +
                        R"(/","model":"llama3","apiKey":"","tier":3,"costInPerMtok":0,)"
                        R"("costOutPerMtok":0})"));
  EXPECT_EQ(file["endpoints"][1]["apiKey"], "k");
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The file holds the join token and is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The service manager itself accepts the unit with the blank and "%" in the executable's path.
  const std::string unit = home_.path() + "/.config/systemd/user/ludra-runner.service";
  EXPECT_EQ(Slurp(unit), ServiceUnit(exe, config));
  // PATH was pointed at an empty folder above, so the usual location is also tried directly.
  auto analyze = proc::look_path("systemd-analyze");
  if (!analyze) {
    std::filesystem::path usr("/usr/bin/systemd-analyze");
    if (std::filesystem::exists(usr)) analyze = usr.string();
  }
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  // A user-level verify needs a runtime folder. A private one keeps the check from touching the
  // host's session.
  TempDir runtime;
  auto outcome =
      proc::run({*analyze, "verify", "--user", unit},
                {.env = std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path(),
                                                 "HOME=" + home_.path(), "PATH=/usr/bin:/bin"},
                 .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->success()) << outcome->output;
}

// Joining again replaces what joining writes and keeps what the person added: an executor
// section, an endpoint of their own, any other key; it says on standard error what it kept.
TEST_F(SetupCommandsTest, RunnerJoinAgainKeepsWhatThePersonAdded) {
  fake_.on("GET", "/enroll",
           Answer(200, R"({"capabilities":["can-code"],"pollIntervalSec":3,)"
                       R"("heartbeatIntervalSec":30,"frontierRefInPerMtok":3,)"
                       R"("frontierRefOutPerMtok":15})"));
  ollama_.on("GET", "/api/tags", Answer(200, R"({"models":[{"name":"llama3"}]})"));
  const std::string config = home_.path() + "/.ludra/runner.json";
  Ran first = Run({"runner", "join", fake_.url(), "--token", "old-token", "--name", "r1",
                   "--ollama", ollama_.url()},
                  "");
  ASSERT_EQ(first.status, 0) << first.err;
  // A first join has nothing to keep, so standard error stays empty.
  EXPECT_EQ(first.err, "");

  json file = json::parse(Slurp(config));
  const json executor = {
      {"repoDir", "/srv/work/app"}, {"buildTest", "make test"}, {"maxIters", 30}};
  const json own = {{"provider", "openai"},
                    {"baseURL", "http://10.0.0.5:8080/v1"},
                    {"model", "coder-1"},
                    {"tier", 3},
                    {"numCtx", 8192}};
  // Additions a person might make by hand: an executor section, an extra key and an endpoint of
  // their own.
  file["executor"] = executor;
  file["updateCheckIntervalSec"] = -1;
  file["endpoints"].push_back(own);
  ASSERT_TRUE(fs::write_file(config, file.dump(2), 0600));

  // The local server now lists another model: its entries are what it lists now.
  ollama_.on("GET", "/api/tags", Answer(200, R"({"models":[{"name":"qwen"}]})"));
  Ran again = Run({"runner", "join", fake_.url(), "--token", "new-token", "--name", "r2",
                   "--ollama", ollama_.url()},
                  "");
  ASSERT_EQ(again.status, 0) << again.err;
  // Still two endpoints: the llama3 entry is replaced by qwen, and the person's own endpoint
  // stays.
  EXPECT_EQ(again.out.substr(0, again.out.find('\n') + 1),
            "wrote runner config to " + config + " (2 endpoints)\n");
  EXPECT_EQ(again.err,
            "kept from the earlier runner config: executor, updateCheckIntervalSec; endpoints "
            "openai coder-1\n");
  json now = json::parse(Slurp(config));
  EXPECT_EQ(now["token"], "new-token");
  EXPECT_EQ(now["name"], "r2");
  EXPECT_EQ(now["executor"], executor);
  EXPECT_EQ(now["updateCheckIntervalSec"], -1);
  ASSERT_EQ(now["endpoints"].size(), 2u) << now.dump();
  EXPECT_EQ(now["endpoints"][0]["model"], "qwen");
  // The kept endpoint is unchanged, including numCtx.
  EXPECT_EQ(now["endpoints"][1], own);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // While the local server fails, its earlier entries stay: nothing was listed to replace them.
  ollama_.on("GET", "/api/tags", Answer(500, ""));
  Ran offline =
      Run({"runner", "join", fake_.url(), "--token", "t3", "--ollama", ollama_.url()}, "");
  ASSERT_EQ(offline.status, 0) << offline.err;
  // The failed listing leaves both earlier endpoints in place.
  EXPECT_EQ(json::parse(Slurp(config))["endpoints"].size(), 2u);

  // A file that is not a JSON object is left as it is, and the join fails saying so.
  ASSERT_TRUE(fs::write_file(config, "{\"executor\": {", 0600));
  Ran broken = Run({"runner", "join", fake_.url(), "--token", "t4"}, "");
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("ludra runner: read runner config " + config +
                                     " (fix or remove it, then join again): "))
      << broken.err;
  // The broken text is left untouched.
  EXPECT_EQ(Slurp(config), "{\"executor\": {");
}

TEST_F(SetupCommandsTest, RunnerJoinRefusesBeforeWritingAnything) {
  struct Case {
    Words args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"runner", "join", "--token", "t", fake_.url()},
       "ludra runner: coordinator URL is required: ludra runner join <url> --token <t>\n"},
      {{"runner", "join", fake_.url()}, "ludra runner: --token is required\n"},
      {{"runner", "join", fake_.url(), "--token", "t"},
       "ludra runner: get enroll profile from " + fake_.url() +
           ": get enroll profile: GET /enroll: unexpected status 404\n"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // None of the failures wrote a runner file.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/.ludra/runner.json"));
}

TEST_F(SetupCommandsTest, RunnerUpdateSwapsOnlyAVerifiedDownload) {
  TempDir bin;
  const std::string target = bin.file("ludra-runner");
  const std::string old_bytes = "old runner", new_bytes = "new runner";
  const std::string old_sum = crypto::sha256_hex(old_bytes),
                    new_sum = crypto::sha256_hex(new_bytes);
  const std::string other = crypto::sha256_hex("other");
  TempDir empty_path;
  // An empty PATH keeps the command from finding a service manager on the host.
  env_.Set("PATH", empty_path.path());
  struct Case {
    std::string name;
    int version_status;
    std::string served;
    std::string header;
    int status;
    std::string out;
    std::string err;
    std::string left;  // the target's content afterwards
  };
  // An empty header is not compared, as in "content disagrees". A header that differs from the
  // served sum also stops the swap. Sums print as their first 12 hex characters. Only the
  // "swapped" case, where served, header and content all agree, replaces the target and prints the
  // restart hint.
  const std::vector<Case> cases = {
      {"up to date", 200, old_sum, new_sum, 0,
       "ludra-runner already up to date (" + old_sum.substr(0, 12) + ")\n", "", old_bytes},
      {"not served", 404, "", "", 1, "",
       "ludra runner: coordinator is not serving a runner binary (start it with --runner-bin)\n",
       old_bytes},
      {"header disagrees", 200, new_sum, other, 1, "",
       "ludra runner: checksum mismatch after download (want " + new_sum.substr(0, 12) + ", got " +
           new_sum.substr(0, 12) + ") \u2014 not swapping\n",
       old_bytes},
      {"content disagrees", 200, other, "", 1, "",
       "ludra runner: checksum mismatch after download (want " + other.substr(0, 12) + ", got " +
           new_sum.substr(0, 12) + ") \u2014 not swapping\n",
       old_bytes},
      {"swapped", 200, new_sum, new_sum, 0,
       "updated ludra-runner " + target + ": " + old_sum.substr(0, 12) + " -> " +
           new_sum.substr(0, 12) +
           "\nrestart the service to run it:  systemctl --user restart ludra-runner\n",
       "", new_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::write_file(target, old_bytes, 0755));
    fake_.on("GET", "/runner/version",
             Answer(c.version_status, R"({"sha256":")" + c.served + R"("})"));
    // The binary route always serves the new bytes. The cases vary only what the coordinator
    // claims about them.
    fake_.on("GET", "/runner/binary", Answer(200, new_bytes, {{"X-Runner-Sha256", c.header}}));
    Ran r = Run({"runner", "update", "--runner-bin", target, "--restart=false"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Slurp(target), c.left);
    // No ".new" file is left beside the target in any case.
    EXPECT_FALSE(std::filesystem::exists(target + ".new"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The swapped binary keeps the executable mode 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A missing local binary fails while hashing it, before anything is fetched.
  Ran r = Run({"runner", "update", "--runner-bin", bin.file("missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("ludra runner: hash local runner " + bin.file("missing") + ": "))
      << r.err;
}

TEST_F(SetupCommandsTest, EndpointAddOllamaRegistersEveryModelOrSaysThereAreNone) {
  ollama_.on("GET", "/api/tags", Answer(200, R"({"models":[]})"));
  Ran r = Run({"endpoint", "add-ollama", "--url", ollama_.url()});
  EXPECT_EQ(r.status, 0);
  // An empty model list prints a note, registers nothing and still exits 0.
  EXPECT_EQ(r.out, "no models found at " + ollama_.url() + "\n");

  ollama_.on("GET", "/api/tags", Answer(200, R"({"models":[{"name":"a"},{"name":"b"}]})"));
  fake_.on("POST", "/endpoints", Answer(200, R"({"id":"e7"})"));
  r = Run({"endpoint", "add-ollama", "--url", ollama_.url(), "--tier", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "registered ollama/a (id e7)\nregistered ollama/b (id e7)\n");
  // --tier is sent as capabilityTier.
  EXPECT_EQ(json::parse(fake_.last().body)["capabilityTier"], 2);

  fake_.on("POST", "/endpoints", Answer(403));
  r = Run({"endpoint", "add-ollama", "--url", ollama_.url()});
  // A refusal stops at the first model, "a", with each layer's context prefixed.
  EXPECT_EQ(r.err,
            "ludra endpoint: register ollama/a: add endpoint: POST /endpoints: "
            "unexpected status 403\n");
}

TEST_F(SetupCommandsTest, CapabilityScores) {
  fake_.on("GET", "/models/capability",
           Answer(200, R"([{"model":"low","score":0.25},{"model":"high","score":1.5}])"));
  fake_.on("POST", "/models/capability", Answer(200, "{}"));
  struct Case {
    Words args;
    int status;
    std::string out;
    std::string err;
  };
  // Scores print with three decimals after a padded model name. The invalid-score message carries
  // the parser's own text. A missing score or an unknown subcommand gives its usage line.
  const std::vector<Case> cases = {
      {{"capability"},
       0,
       "  high                     1.500\n  low                      0.250\n",
       ""},
      {{"capability", "set", "m", "1.5"}, 0, "set m = 1.500\n", ""},
      {{"capability", "set", "m", "x1"},
       1,
       "",
       "ludra capability: invalid score \"x1\": strconv.ParseFloat: parsing \"x1\": invalid "
       "syntax\n"},
      {{"capability", "set", "m"},
       1,
       "",
       "ludra capability: usage: ludra capability set <model> <score 0..1>\n"},
      {{"capability", "drop"},
       1,
       "",
       "ludra capability: usage: ludra capability <set <model> <score> | ls>\n"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Only the valid set reached the coordinator, so the first POST is the one sent for "m".
  EXPECT_EQ(json::parse(Sent("POST", "/models/capability")[0].body),
            json::parse(R"({"model":"m","score":1.5})"));
}

TEST(AgoTest, Boundaries) {
  const int64_t now = 1'000'000;
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "never"},     {59, "59s ago"},    {60, "1m ago"},    {3599, "59m ago"},
      {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {-5, "just now"},
  };
  for (const auto& [age, want] : cases) {
    // Age 0 is sent as timestamp 0, which means "never". A negative age is a time after now and
    // prints "just now". Units floor: 3599 s is 59m, and 86399 s is 23h.
    EXPECT_EQ(AgoAt(age == 0 ? 0 : now - age, now), want) << age;
  }
  // A real zero age, with the timestamp equal to now, prints "0s ago".
  EXPECT_EQ(AgoAt(now, now), "0s ago");
}

}  // namespace
}  // namespace ludra::cli
