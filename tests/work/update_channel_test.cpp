// The worker app's update channel against a fake channel server and a stand-in executable: which
// builds it installs, how it checks them, and what it leaves behind.
#include "work/update_channel.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "fakes/fake_http.h"
#include "runner/runner_fixture.h"
#include "support/temp_dir.h"

namespace ludra::work {
namespace {

using runner::testing::LogCapture;

// Used to show that the digest comparison ignores letter case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    std::ofstream(exe_) << "old build";
  }

  void Serve(const std::string& manifest, const std::string& binary) {
    fakes::ScriptedResponse m;
    m.content_type = "application/json";
    m.body = manifest;
    channel_.on("GET", "/update/work/manifest", m);
    fakes::ScriptedResponse b;
    b.content_type = "application/octet-stream";
    b.body = binary;
    channel_.on("GET", "/update/work/binary", b);
  }

  // A channel that checks at once, reports local build 0 and treats exe_ as its own executable.
  // restart records the path it was given and then fails, so the fallback path runs, and
  // exit_process only counts calls.
  UpdateChannel Channel() {
    return UpdateChannel({.base_url = channel_.url("/update/work/"),
                          .interval = std::chrono::hours(1),
                          .local_version = 0,
                          .first_delay = std::chrono::milliseconds(0),
                          .locate_executable = [this] { return Result<std::string>(exe_); },
                          .restart =
                              [this](const std::string& exe) {
                                restarted_ = exe;
                                return Status(fail(Errc::other, "no exec in tests"));
                              },
                          .argv = {},
                          .exit_process = [this] { ++exits_; }});
  }

  fakes::FakeHttp channel_;
  ludra::testing::TempDir dir_;
  std::string exe_ = dir_.file("ludra-work");
  std::string restarted_;
  int exits_ = 0;
  LogCapture log_;
};

TEST_F(UpdateChannelTest, InstallsADifferentBuildAndStartsAgain) {
  const std::string fresh = "#!/bin/sh\necho 0.1.0+242.abc\n";
  Serve(R"({"version":"0.1.0+242.abc","sha256":")" + crypto::sha256_hex(fresh) + R"("})", fresh);
  // Check does one whole round inline: it fetches the manifest, compares build 242 with local 0,
  // downloads and verifies the digest, swaps the files, then restarts.
  ASSERT_TRUE(Channel().Check({}));
  EXPECT_EQ(Read(exe_), fresh);
  // The old file is kept as .bak, and the .new download is gone after the swap.
  EXPECT_EQ(Read(exe_ + ".bak"), "old build");
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  EXPECT_EQ(restarted_, exe_);
  EXPECT_EQ(exits_, 1);  // the restart failed: the supervisor starts the new build
  EXPECT_TRUE(log_.has("self-update: newer build 242 > 0 (0.1.0+242.abc); downloading"));
  EXPECT_TRUE(
      log_.has("self-update: re-exec failed (no exec in tests); exiting for supervisor "
               "restart"))
      << log_.all();
  EXPECT_EQ(channel_.requests()[0].target, "/update/work/manifest");
}

TEST_F(UpdateChannelTest, LeavesTheExecutableAlone) {
  struct Case {
    std::string manifest;
    std::string binary;
    std::string error;  // "" when the check succeeds without installing
  };
  // The first case needs no binary because the manifest's digest equals the current file's
  // content, so nothing is downloaded.
  const std::string same = crypto::sha256_hex("old build");
  const Case cases[] = {
      // The running build itself (letter case of the digest ignored).
      {R"({"version":"0.1.0+242.abc","sha256":")" + Upper(same) + R"("})", "", ""},
      // No build number to compare.
      {R"({"version":"dev","sha256":"00"})", "", ""},
      {R"({"version":"0.1.0+242.abc"})", "", "update: manifest has no sha256"},
      {R"({"version":"0.1.0+242.abc","sha256":")" + crypto::sha256_hex("promised") + R"("})",
       "delivered",
       "checksum mismatch: got " + crypto::sha256_hex("delivered") + " want " +
           crypto::sha256_hex("promised")},
  };
  for (const Case& c : cases) {
    Serve(c.manifest, c.binary);
    Status st = Channel().Check({});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.manifest << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.manifest;
      EXPECT_EQ(st.error().message, c.error);
    }
    // Whether a case succeeds or fails, the executable keeps its content and no .new file is left
    // behind.
    EXPECT_EQ(Read(exe_), "old build") << c.manifest;
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  }
  EXPECT_TRUE(log_.has("self-update: channel reports no comparable version (\"dev\"); skipping"));
  EXPECT_TRUE(restarted_.empty());
}

// A download with the promised digest that does not run as a newer build never replaces the app.
TEST_F(UpdateChannelTest, ADownloadThatDoesNotRunAsANewerBuildIsRefused) {
  // Both downloads match their promised digest. The first cannot run at all, and the second prints
  // build 0, so neither passes the check made after the download.
  for (const std::string& fresh :
       {std::string("not a program"), std::string("#!/bin/sh\necho 0.1.0+0.abc\n")}) {
    Serve(R"({"version":"0.1.0+242.abc","sha256":")" + crypto::sha256_hex(fresh) + R"("})", fresh);
    Status st = Channel().Check({});
    ASSERT_FALSE(st) << fresh;
    EXPECT_TRUE(st.error().message.starts_with("update: new executable")) << st.error();
    EXPECT_EQ(Read(exe_), "old build");
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  }
  EXPECT_TRUE(restarted_.empty());
}

TEST_F(UpdateChannelTest, MissingChannelAndNoAddress) {
  // With nothing scripted, the fake answers 404 and Check fails at the manifest step.
  Status st = Channel().Check({});  // nothing served
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "fetch manifest: status 404");

  // With an empty base_url, Run returns at once despite the hour-long first delay. The request
  // count stays at the one 404 fetch above.
  UpdateChannel off({.base_url = "", .first_delay = std::chrono::hours(1)});
  std::stop_source stop;
  off.Run(stop.get_token());  // returns at once, asking nothing
  EXPECT_EQ(channel_.count(), 1u);
}

}  // namespace
}  // namespace ludra::work
