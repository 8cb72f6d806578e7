#include "update/selfupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"
#include "support/temp_dir.h"
#include "update/install.h"

namespace ludra::update {
namespace {

using fakes::ScriptedResponse;

// A channel build: it answers "--version" as build 242 would.
const std::string kNewBuild = "#!/bin/sh\necho 0.1.0+242.abcdef1\n";
const std::string kOldBuild = "#!/bin/sh\necho 0.1.0+241.abcdef0\n";

ScriptedResponse Answer(int status, std::string body, std::string type = "application/json") {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

std::string ManifestJSON(const std::string& version, const std::string& sha,
                         const std::string& url = "") {
  std::string j = R"({"version":")" + version + R"(","sha256":")" + sha + '"';
  if (!url.empty()) j += R"(,"url":")" + url + '"';
  return j + "}";
}

class SelfUpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    exe_ = dir_.file("ludra-coordinator");
    ASSERT_TRUE(fs::write_file(exe_, kOldBuild, 0755));
  }

  // The channel offers body under version (with body's own digest unless sha is given).
  void Offer(const std::string& version, const std::string& body, std::string sha = "") {
    if (sha.empty()) sha = crypto::sha256_hex(body);
    fake_.on("GET", "/manifest", Answer(200, ManifestJSON(version, sha)));
    fake_.on("GET", "/binary", Answer(200, body, "application/octet-stream"));
  }

  Options Opts() {
    Options o;
    o.base_url = fake_.url();
    o.local_version = 241;
    o.logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    o.locate_executable = [this]() -> Result<std::string> { return exe_; };
    o.args = {"--db", "x.db", "--update-now"};
    o.reexec = [this](const std::string& exe, const std::vector<std::string>& args) {
      reexec_exe_ = exe;
      reexec_args_ = args;
      return Error::other("test: not replacing the test process");
    };
    o.exit_process = [this] { ++exits_; };
    o.first_delay = std::chrono::milliseconds(0);
    return o;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Exe() { return *fs::read_file(exe_); }
  bool Exists(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0;
  }

  testing::TempDir dir_;
  fakes::FakeHttp fake_;
  std::string exe_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string reexec_exe_;
  std::vector<std::string> reexec_args_;
  int exits_ = 0;
};

TEST_F(SelfUpdateClientTest, ANewerBuildIsVerifiedBackedUpInstalledAndReExecuted) {
  Offer("0.1.0+242.abcdef1", kNewBuild);
  auto r = CheckOnce({}, Opts());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Exe(), kNewBuild);
  EXPECT_EQ(*fs::read_file(exe_ + ".bak"), kOldBuild);
  EXPECT_FALSE(Exists(exe_ + ".new"));
  struct stat sb {};
  ASSERT_EQ(::stat(exe_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  EXPECT_EQ(reexec_exe_, exe_);
  EXPECT_EQ(reexec_args_, (std::vector<std::string>{"--db", "x.db", "--update-now"}));
  EXPECT_EQ(exits_, 1) << "a failed re-exec ends the process for its supervisor";
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "self-update: newer build 242 > 241 (0.1.0+242.abcdef1); downloading",
                "self-update: installed 0.1.0+242.abcdef1; re-exec",
                "self-update: re-exec failed (test: not replacing the test process); exiting for "
                "supervisor restart"}));
}

TEST_F(SelfUpdateClientTest, NothingHappensWithoutANewerDifferentBuild) {
  struct Case {
    std::string name, version, sha;
    std::vector<std::string> lines;
  } cases[] = {
      {"same build", "0.1.0+241.abcdef1", "", {}},
      {"older build", "0.1.0+200.abcdef1", "", {}},
      {"same digest in upper case", "0.1.0+242.abcdef1", "UPPER", {}},
      {"no comparable version",
       "0123456789ab",
       "",
       {"self-update: channel reports no comparable version (\"0123456789ab\"); skipping"}},
  };
  for (auto& c : cases) {
    lines_.clear();
    if (c.sha == "UPPER") {
      std::string up = crypto::sha256_hex(kOldBuild);
      for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      c.sha = up;
    }
    Offer(c.version, kNewBuild, c.sha);
    size_t before = fake_.count();
    auto r = CheckOnce({}, Opts());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_FALSE(*r) << c.name;
    EXPECT_EQ(Exe(), kOldBuild) << c.name;
    EXPECT_EQ(fake_.count() - before, 1u) << c.name << ": only the manifest is fetched";
    EXPECT_EQ(Lines(), c.lines) << c.name;
    EXPECT_TRUE(reexec_exe_.empty()) << c.name;
  }
}

// Every failed check leaves the executable as it was and no ".new" file behind.
TEST_F(SelfUpdateClientTest, FailedChecksLeaveTheExecutableAndNoDownload) {
  const std::string bad(64, 'a');
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error_prefix;
  } cases[] = {
      {"manifest 404", [&] { fake_.on("GET", "/manifest", Answer(404, "no")); },
       "fetch manifest: status 404"},
      {"manifest not JSON", [&] { fake_.on("GET", "/manifest", Answer(200, "<html>")); },
       "fetch manifest: "},
      {"manifest far too large",
       [&] {
         fake_.on("GET", "/manifest",
                  Answer(200, ManifestJSON("0.1.0+242.abcdef1", "") + std::string(2 << 20, ' ')));
       },
       "fetch manifest: Get \"" + fake_.url("/manifest") + "\": answer larger than 1048576 bytes"},
      {"manifest without sha256",
       [&] { fake_.on("GET", "/manifest", Answer(200, R"({"version":"0.1.0+1.x"})")); },
       "update: manifest has no sha256"},
      {"checksum mismatch", [&] { Offer("0.1.0+242.abcdef1", kNewBuild, bad); },
       "checksum mismatch: got " + crypto::sha256_hex(kNewBuild) + " want " + bad},
      {"binary 500",
       [&] {
         Offer("0.1.0+242.abcdef1", kNewBuild);
         fake_.on("GET", "/binary", Answer(500, "boom"));
       },
       "download verify: status 500"},
      {"download not a program", [&] { Offer("0.1.0+242.abcdef1", "plain bytes"); },
       "update: new executable: "},
      {"download reports an older build",
       [&] { Offer("0.1.0+242.abcdef1", "#!/bin/sh\necho 0.1.0+12.abc\n"); },
       "update: new executable: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = CheckOnce({}, Opts());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.error_prefix))
        << c.name << ": " << r.error().message;
    EXPECT_EQ(Exe(), kOldBuild) << c.name;
    EXPECT_FALSE(Exists(exe_ + ".new")) << c.name;
    EXPECT_TRUE(reexec_exe_.empty()) << c.name;
  }
}

TEST_F(SelfUpdateClientTest, AChannelThatIsDownIsAFetchFailure) {
  Options o = Opts();
  o.base_url = "http://127.0.0.1:1";
  auto r = CheckOnce({}, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("fetch manifest: ")) << r.error().message;
  EXPECT_EQ(Exe(), kOldBuild);
}

TEST_F(SelfUpdateClientTest, TrailingSlashesAndTheManifestsOwnAddress) {
  fakes::FakeHttp elsewhere;
  elsewhere.on("GET", "/builds/242", Answer(200, kNewBuild, "application/octet-stream"));
  fake_.on("GET", "/manifest",
           Answer(200, ManifestJSON("0.1.0+242.abcdef1", crypto::sha256_hex(kNewBuild),
                                    elsewhere.url("/builds/242"))));
  Options o = Opts();
  o.base_url = fake_.url("///");
  auto r = CheckOnce({}, o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fake_.last().target, "/manifest");
  EXPECT_EQ(fake_.count(), 1u) << "the binary comes from the manifest's address";
  EXPECT_EQ(elsewhere.count(), 1u);
  EXPECT_EQ(Exe(), kNewBuild);
}

TEST_F(SelfUpdateClientTest, ChecksAreOffWithoutAChannelOrAnInterval) {
  Options o = Opts();
  o.base_url = "";
  auto r = CheckOnce({}, o);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(fake_.count(), 0u);

  // No interval: the loop returns at once, even with a channel.
  Offer("0.1.0+242.abcdef1", kNewBuild);
  o = Opts();
  o.interval = std::chrono::nanoseconds(0);
  update::Run({}, o);
  EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(SelfUpdateClientTest, TheLoopLogsAFailedCheckAndGoesOn) {
  fake_.on("GET", "/manifest", Answer(404, "no"));
  Options o = Opts();
  o.interval = std::chrono::milliseconds(10);
  std::stop_source stop;
  o.logf = [&](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    if (lines_.size() == 2) stop.request_stop();
  };
  update::Run(stop.get_token(), o);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"self-update: fetch manifest: status 404",
                                               "self-update: fetch manifest: status 404"}));
}

}  // namespace
}  // namespace ludra::update
