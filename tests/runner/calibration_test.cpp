/*
 * Tests how a runner picks num_ctx for a local Ollama model. ctxCandidates turns free graphics
 * memory into a ladder of sizes doubling from 4096. CalibrateNumCtx probes the ladder in order
 * through a LoadProbe and stops at the first size that spills off the GPU or errors.
 * Calibrator::numCtxFor decides whether to calibrate at all, and caches the answer per model in
 * memory. It also stores successful answers in a JSON file keyed by model, device kind and total
 * MiB, and logs one line per calibration. FakeProbe replaces the real probe in most tests;
 * ServeOllama fakes an Ollama server for OllamaLoadProbe. Further tests cover the stored file: its
 * mode, key merging, replacement as a whole, concurrent writers and corrupt contents.
 */
#include "runner/calibration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "fakes/fake_http.h"
#include "llm/models.h"
#include "llm/ollama_local.h"
#include "net/http_client.h"
#include "support/temp_home.h"

namespace ludra::runner {
namespace {

namespace stdfs = std::filesystem;
// Expected memory figures are written in GiB and compared as bytes.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// Answers each size from a function and records the sizes asked and the servers they were asked
// of, which the test keeps after the calibrator has taken the probe.
class FakeProbe : public LoadProbe {
 public:
  // Shares its record vectors because the calibrator owns the probe through unique_ptr; the
  // fixture keeps the other reference and reads the records after the probe is gone. servers may
  // be null, and then URLs go unrecorded.
  FakeProbe(std::function<Result<bool>(int)> answer, std::shared_ptr<std::vector<int>> calls,
            std::shared_ptr<std::vector<std::string>> servers = nullptr)
      : answer_(std::move(answer)), calls_(std::move(calls)), servers_(std::move(servers)) {}

  // Ignores the stop token. Every call in these tests is for model m, so any other name fails the
  // test.
  Result<bool> probeLoad(std::stop_token, std::string_view base_url, std::string_view model,
                         int num_ctx) override {
    EXPECT_EQ(model, "m");
    calls_->push_back(num_ctx);
    if (servers_) servers_->emplace_back(base_url);
    // Records before answering, so a probe that errors is still counted.
    return answer_(num_ctx);
  }

 private:
  std::function<Result<bool>(int)> answer_;
  std::shared_ptr<std::vector<int>> calls_;
  std::shared_ptr<std::vector<std::string>> servers_;
};

// A fake Ollama whose models fit in graphics memory up to 8192 tokens.
void ServeOllama(fakes::FakeHttp& ollama, std::atomic<int>& loaded_ctx) {
  // Handles every request: generate stores the requested num_ctx in loaded_ctx, and ps then
  // reports the residency for that size.
  ollama.otherwise([&loaded_ctx](const fakes::RecordedRequest& r) {
    fakes::ScriptedResponse resp;
    resp.content_type = "application/json";
    if (r.method == "POST" && r.path == "/api/generate") {
      auto body = json::parse(r.body);
      // An unparsable body leaves loaded_ctx unchanged.
      if (body) loaded_ctx = (*body)["options"]["num_ctx"].get<int>();
      resp.body = R"({"response":"pong","done":true})";
    } else if (r.method == "GET" && r.path == "/api/ps") {
      // Up to 8192 the model reports 1000 of 1000 bytes in graphics memory. Above that it reports
      // 970 of 1000, which ResidencyFromLoadedModels' rules count as a spill, since 97 of 100
      // already is one.
      std::string vram = loaded_ctx <= 8192 ? "1000" : "970";
      // The first entry belongs to another model; m:latest is found through its model field.
      resp.body = R"({"models":[{"name":"other","size":1,"size_vram":1},)"
                  R"({"name":"m:latest","model":"m","size":1000,"size_vram":)" +
                  vram + "}]}";
    } else {
      // Any other route gets 404, so an unexpected request makes the probe fail.
      resp.status = 404;
    }
    return resp;
  });
}

// Fully on the GPU up to and including fits; a spill above it.
std::function<Result<bool>(int)> FitsUpTo(int fits) {
  // Always holds a value, never an error.
  return [fits](int n) -> Result<bool> { return n <= fits; };
}

class CalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures each log line so tests can count and match them; TearDown restores normal output.
    log::set_output_for_test([this](std::string_view l) { logged_.emplace_back(l); });
    net::global_init();
  }
  void TearDown() override { log::set_output_for_test({}); }

  // Inside the temp HOME; KeysAndProbeText checks that calibPath() names this same file.
  std::string LudraDir() const { return home_.file(".ludra"); }
  std::string Path() const { return LudraDir() + "/calibration.json"; }

  // Creates the folder as 0700, then chmods the file so it ends up with exactly mode, whatever
  // write_file applied.
  void WriteFile(const std::string& content, mode_t mode = 0600) {
    ASSERT_TRUE(fs::make_dirs(LudraDir(), 0700));
    ASSERT_TRUE(fs::write_file(Path(), content, mode));
    ::chmod(Path().c_str(), mode);
  }
  // The text <missing> cannot equal any expected JSON, so an absent file shows plainly in a failed
  // comparison.
  std::string File() const {
    auto c = fs::read_file(Path());
    return c ? *c : "<missing>";
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Lets tests check that saving leaves no temporary files behind.
  std::vector<std::string> NamesInLudraDir() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(LudraDir())) out.push_back(e.path().filename());
    return out;
  }

  // A calibrator on an Ollama base endpoint with a fake probe.
  Calibrator MakeCalibrator(AccelInfo accel, std::function<Result<bool>(int)> answer,
                            BaseEndpoint base = {"ollama", "http://127.0.0.1:1", 0}) {
    // The third base field is the configured num_ctx, and zero lets numCtxFor calibrate. Every
    // calibrator made here shares calls_ and servers_, so records add up across calibrators in one
    // test.
    return Calibrator(std::move(base), std::move(accel), calibPath(),
                      std::make_unique<FakeProbe>(std::move(answer), calls_, servers_));
  }

  ludra::testing::TempHome home_;
  std::vector<std::string> logged_;
  std::shared_ptr<std::vector<int>> calls_ = std::make_shared<std::vector<int>>();
  std::shared_ptr<std::vector<std::string>> servers_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(CalibrationTest, Ladder) {
  struct Case {
    uint64_t free;
    std::vector<int> want;
  };
  // Sizes double from 4096, and the top rises with free memory: just under 1 GiB gives only 4096;
  // 8 GiB and 8 GiB plus one byte stop at 32768; 256 KiB more adds 65536; 24 GiB and 1024 GiB both
  // stop at 131072.
  const std::vector<Case> cases = {
      {0, {4096}},
      {1 * kGiB - 1, {4096}},
      {8 * kGiB, {4096, 8192, 16384, 32768}},
      {8 * kGiB + 1, {4096, 8192, 16384, 32768}},
      {8 * kGiB + 262144, {4096, 8192, 16384, 32768, 65536}},
      {24 * kGiB, {4096, 8192, 16384, 32768, 65536, 131072}},
      {1024 * kGiB, {4096, 8192, 16384, 32768, 65536, 131072}},
  };
  for (const Case& c : cases) EXPECT_EQ(ctxCandidates(c.free), c.want) << c.free;
}

TEST_F(CalibrationTest, CalibrateStopsAtTheFirstSpillOrError) {
  struct Case {
    std::string name;
    AccelInfo accel;
    std::function<Result<bool>(int)> answer;
    int want;
    std::vector<int> probed;
  };
  // Probing stops after the first size that spills, and the answer is the last size that fitted: a
  // spill at 16384 probes three sizes and answers 8192. An error on the first probe answers 0. A
  // cpu device is never probed yet answers 65536.
  const std::vector<Case> cases = {
      {"all fit in 8 GiB",
       {"nvidia", 8 * kGiB, 8 * kGiB},
       FitsUpTo(1 << 30),
       32768,
       {4096, 8192, 16384, 32768}},
      {"spill at 16384",
       {"amdgpu", 24 * kGiB, 24 * kGiB},
       FitsUpTo(8192),
       8192,
       {4096, 8192, 16384}},
      {"first probe fails",
       {"nvidia", 24 * kGiB, 24 * kGiB},
       [](int) -> Result<bool> { return fail(Errc::upstream, "probe num_ctx=4096: status 500"); },
       0,
       {4096}},
      {"cpu is not probed", {"cpu", 32 * kGiB, 16 * kGiB}, FitsUpTo(0), 65536, {}},
  };
  for (const Case& c : cases) {
    // The shared calls_ is cleared per case; here the test itself holds the probe, not a
    // Calibrator.
    calls_->clear();
    FakeProbe probe(c.answer, calls_);
    Calibration got = CalibrateNumCtx({}, probe, "http://127.0.0.1:1", "m", c.accel);
    EXPECT_EQ(got.num_ctx, c.want) << c.name;
    EXPECT_EQ(*calls_, c.probed) << c.name;
    ASSERT_EQ(got.probes.size(), c.probed.size()) << c.name;
    for (size_t i = 0; i < got.probes.size(); ++i) {
      EXPECT_EQ(got.probes[i].num_ctx, c.probed[i]) << c.name;
      // Every probe but the last fitted; the last fitted only if it is the answer. For spill at
      // 16384: i=0 and i=1 are true, and i=2 is false since 16384 != 8192. For all fit, the last
      // probe, 32768, is the answer, so it is true.
      EXPECT_EQ(got.probes[i].on_gpu_full, i + 1 < c.probed.size() || c.want == c.probed[i])
          << c.name;
    }
  }
}

TEST_F(CalibrationTest, KeysAndProbeText) {
  // The key holds model, device kind and total MiB rounded down: 24 GiB is 24576 MiB, and
  // 2*1048576-1 bytes is 1 MiB. Free memory is not part of it.
  EXPECT_EQ(calibKey("m", {"nvidia", 24 * kGiB, 1}), "m@nvidia:24576MiB");
  EXPECT_EQ(calibKey("qwen2.5:7b", {"cpu", 0, 0}), "qwen2.5:7b@cpu:0MiB");
  EXPECT_EQ(calibKey("m", {"amdgpu", 2 * 1048576 - 1, 0}), "m@amdgpu:1MiB");
  // Each probe prints as its size, whether it sat fully on the GPU, and a third figure, in
  // brackets with spaces.
  EXPECT_EQ(FormatProbes({{4096, true, 812}, {8192, false, 1503}}),
            "[{4096 true 812} {8192 false 1503}]");
  EXPECT_EQ(FormatProbes({}), "[]");
  EXPECT_EQ(calibPath(), Path());
  ::setenv("HOME", "", 1);
  EXPECT_EQ(calibPath(), "");
}

TEST_F(CalibrationTest, ResidencyFromLoadedModels) {
  // An /api/ps answer read as the probe reads it.
  auto residency = [](std::string_view body) -> Result<bool> {
    auto loaded = llm::DecodeLoadedModels(body);
    if (!loaded) return fail(loaded.error());
    return FullyOnGPU(*loaded, "m");
  };
  struct Case {
    std::string body;
    bool want;
  };
  // 98 of 100 bytes resident counts as full and 97 does not. m matches either a name or a model
  // field, but the name m:latest alone does not. Size 0 is never full, and two entries for m with
  // one spilling give false. Maximal 64-bit sizes still count as full. An empty list or no models
  // member gives false.
  const std::vector<Case> cases = {
      {R"({"models":[{"name":"m","model":"m","size":1000,"size_vram":1000}]})", true},
      {R"({"models":[{"name":"m","size":100,"size_vram":98}]})", true},
      {R"({"models":[{"name":"m","size":100,"size_vram":97}]})", false},
      {R"({"models":[{"name":"alias","model":"m","size":5,"size_vram":5}]})", true},
      {R"({"models":[{"name":"m","size":0,"size_vram":0}]})", false},
      {R"({"models":[{"name":"m:latest","size":5,"size_vram":5}]})", false},
      {R"({"models":[{"name":"m","size":10,"size_vram":1},{"name":"m","size":5,"size_vram":5}]})",
       false},
      {R"({"models":[{"name":"m","size":18446744073709551615,"size_vram":18446744073709551615}]})",
       true},
      {R"({"models":[]})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    auto got = residency(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  // Empty text, non-JSON and a negative size are errors rather than false.
  EXPECT_FALSE(residency(""));
  EXPECT_FALSE(residency("<html>"));
  EXPECT_FALSE(residency(R"({"models":[{"name":"m","size":-1}]})"));
}

TEST_F(CalibrationTest, SaveCreatesAPrivateFileAndMergesKeys) {
  // With neither folder nor file present, saving creates the folder as 0700 and the file as 0600,
  // with two-space indented JSON.
  saveCalibration(Path(), "m@nvidia:24576MiB", 32768);
  EXPECT_EQ(File(), "{\n  \"m@nvidia:24576MiB\": 32768\n}");
  EXPECT_EQ(ModeOf(Path()), 0600u);
  EXPECT_EQ(ModeOf(LudraDir()), 0700u);

  saveCalibration(Path(), "a@cpu:0MiB", 4096);
  // Keys come out sorted, and a repeated key replaces its value rather than being added again.
  saveCalibration(Path(), "m@nvidia:24576MiB", 16384);
  EXPECT_EQ(File(), "{\n  \"a@cpu:0MiB\": 4096,\n  \"m@nvidia:24576MiB\": 16384\n}");
  EXPECT_EQ(loadCalibration(Path(), "a@cpu:0MiB"), 4096);
  EXPECT_EQ(loadCalibration(Path(), "m@nvidia:24576MiB"), 16384);
  // An absent key reads 0, the same answer as no calibration at all.
  EXPECT_EQ(loadCalibration(Path(), "absent"), 0);
  EXPECT_EQ(NamesInLudraDir(), std::vector<std::string>{"calibration.json"});
}

TEST_F(CalibrationTest, SaveReplacesTheFileInOneStepAndKeepsItsMode) {
  const std::string old = "{\n  \"other@cpu:0MiB\": 8192\n}";
  WriteFile(old, 0640);
  // Holds the old file open to see whether saving rewrites it in place.
  int fd = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);

  saveCalibration(Path(), "m@nvidia:8192MiB", 4096);

  // A reader that had the old file open still reads all of it: the file was swapped, not
  // truncated and rewritten under the reader.
  std::string seen(256, '\0');
  ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
  ::close(fd);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<size_t>(n));
  EXPECT_EQ(seen, old);
  struct stat after {};
  ASSERT_EQ(::stat(Path().c_str(), &after), 0);
  // A new inode means a different file now has the name.
  EXPECT_NE(after.st_ino, before.st_ino);
  // The new file takes the old file's 0640, not the 0600 a fresh file gets.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(File(), "{\n  \"m@nvidia:8192MiB\": 4096,\n  \"other@cpu:0MiB\": 8192\n}");
  EXPECT_EQ(NamesInLudraDir(), std::vector<std::string>{"calibration.json"});
}

TEST_F(CalibrationTest, ConcurrentWritersNeverShowAPartialFile) {
  // The reader only checks the seed key, which each writer's read-modify-write must carry over. A
  // half-written file would read as 0 and count as bad.
  saveCalibration(Path(), "seed@cpu:0MiB", 1);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (loadCalibration(Path(), "seed@cpu:0MiB") != 1) bad.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      // Two writers save 150 values each under their own key; keys w0 and w1 themselves are not
      // checked afterwards.
      for (int i = 1; i <= 150; ++i) saveCalibration(Path(), "w" + std::to_string(w), i);
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(NamesInLudraDir(), std::vector<std::string>{"calibration.json"});
}

TEST_F(CalibrationTest, CorruptFiles) {
  struct Case {
    std::string content;
    std::string after_save;  // the file after saving "k" = 4096 over it
  };
  // Any member that is not an integer makes load return 0 for every key, so k and z both read 0.
  // Saving keeps integer members, writes a string member as 0, and the saved k replaces whatever k
  // held.
  const std::vector<Case> cases = {
      // Not JSON at all: reads as empty, and saving starts afresh.
      {"{\"k\": 8192, \"x\": ", "{\n  \"k\": 4096\n}"},
      {"", "{\n  \"k\": 4096\n}"},
      {"[1, 2]", "{\n  \"k\": 4096\n}"},
      // A member of the wrong kind spoils reading but not the other members when saving.
      {R"({"k": 8192, "s": "text", "z": 3})", "{\n  \"k\": 4096,\n  \"s\": 0,\n  \"z\": 3\n}"},
      {R"({"k": 8192.5, "z": 3})", "{\n  \"k\": 4096,\n  \"z\": 3\n}"},
  };
  for (const Case& c : cases) {
    WriteFile(c.content);
    EXPECT_EQ(loadCalibration(Path(), "k"), 0) << c.content;
    EXPECT_EQ(loadCalibration(Path(), "z"), 0) << c.content;
    saveCalibration(Path(), "k", 4096);
    EXPECT_EQ(File(), c.after_save) << c.content;
  }
  // A null member reads as 0 without spoiling the rest.
  WriteFile(R"({"k": null, "z": 3})");
  // A null reads as 0 for its own key but, unlike a string or a fraction, leaves z readable.
  EXPECT_EQ(loadCalibration(Path(), "z"), 3);
}

TEST_F(CalibrationTest, NoPathReadsEmptyAndWritesNothing) {
  // With an empty path no folder is created, so nothing is written anywhere.
  saveCalibration("", "k", 4096);
  EXPECT_EQ(loadCalibration("", "k"), 0);
  EXPECT_FALSE(stdfs::exists(LudraDir()));
}

TEST_F(CalibrationTest, NumCtxForMeasuresOnceAndStores) {
  // 8 GiB free gives a ladder up to 32768, but the spill at 16384 ends it after three probes, each
  // on the base endpoint's URL.
  Calibrator c = MakeCalibrator({"nvidia", 24 * kGiB, 8 * kGiB}, FitsUpTo(8192));
  EXPECT_EQ(c.numCtxFor("m"), 8192);
  EXPECT_EQ(*calls_, (std::vector<int>{4096, 8192, 16384}));
  EXPECT_EQ(*servers_, std::vector<std::string>(3, "http://127.0.0.1:1"));
  EXPECT_EQ(File(), "{\n  \"m@nvidia:24576MiB\": 8192\n}");
  ASSERT_EQ(logged_.size(), 1u);
  // One log line per calibration: size, model, device, total and free MiB, then the probes.
  EXPECT_TRUE(std::regex_search(
      logged_[0],
      std::regex(R"(calibrated num_ctx=8192 for m on nvidia \(24576 MiB total, 8192 MiB free\); )"
                 R"(probes=\[\{4096 true \d+\} \{8192 true \d+\} \{16384 false \d+\}\]\n$)")))
      << logged_[0];

  // The second call answers without probing again.
  EXPECT_EQ(c.numCtxFor("m"), 8192);
  EXPECT_EQ(calls_->size(), 3u);

  // A second runner on the machine reuses the stored size; free memory is not in the key.
  Calibrator next = MakeCalibrator({"nvidia", 24 * kGiB, 1 * kGiB}, FitsUpTo(0));
  // FitsUpTo(0) would make every probe spill, yet the stored 8192 comes back without any probe.
  EXPECT_EQ(next.numCtxFor("m"), 8192);
  EXPECT_EQ(calls_->size(), 3u);
}

TEST_F(CalibrationTest, NumCtxForFailureIsRememberedInMemoryOnly) {
  Calibrator c = MakeCalibrator({"nvidia", 24 * kGiB, 24 * kGiB}, [](int) -> Result<bool> {
    return fail(Errc::upstream, "status 500");
  });
  // An error yields 0. The second call reuses that 0 without probing, and nothing is saved or
  // logged, so a later Calibrator probes again.
  EXPECT_EQ(c.numCtxFor("m"), 0);
  EXPECT_EQ(c.numCtxFor("m"), 0);
  EXPECT_EQ(*calls_, std::vector<int>{4096});
  EXPECT_FALSE(stdfs::exists(Path()));
  EXPECT_TRUE(logged_.empty());
}

TEST_F(CalibrationTest, NumCtxForOnCpu) {
  Calibrator c = MakeCalibrator({"cpu", 0, 0}, FitsUpTo(0));
  // On cpu with no memory, 4096 is answered without probing, and it is saved and logged like a
  // measured size.
  EXPECT_EQ(c.numCtxFor("m"), 4096);
  EXPECT_TRUE(calls_->empty());
  EXPECT_EQ(File(), "{\n  \"m@cpu:0MiB\": 4096\n}");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_TRUE(logged_[0].ends_with("(0 MiB total, 0 MiB free); probes=[]\n")) << logged_[0];

  Calibrator big = MakeCalibrator({"cpu", 32 * kGiB, 16 * kGiB}, FitsUpTo(0));
  EXPECT_EQ(big.numCtxFor("m"), 65536);
}

TEST_F(CalibrationTest, NumCtxForLeavesOtherEndpointsAlone) {
  struct Case {
    std::string name;
    BaseEndpoint base;
    std::string model;
    int want;
  };
  // The provider is matched exactly, so Ollama in capitals is not calibrated. Another provider or
  // an empty model name answers 0, and a configured size comes back as it is.
  const std::vector<Case> cases = {
      {"provider in capitals", {"Ollama", "http://127.0.0.1:1", 0}, "m", 0},
      {"another provider", {"openai", "https://api.example", 0}, "m", 0},
      {"no model", {"ollama", "http://127.0.0.1:1", 0}, "", 0},
      {"configured size", {"ollama", "http://127.0.0.1:1", 8192}, "m", 8192},
  };
  for (const Case& c : cases) {
    Calibrator cal = MakeCalibrator({"nvidia", 24 * kGiB, 24 * kGiB}, FitsUpTo(1 << 30), c.base);
    EXPECT_EQ(cal.numCtxFor(c.model), c.want) << c.name;
  }
  // A configured size applies to every model of the runner.
  Calibrator configured =
      MakeCalibrator({"nvidia", 24 * kGiB, 24 * kGiB}, FitsUpTo(1 << 30), {"ollama", "", 8192});
  EXPECT_EQ(configured.numCtxFor("other"), 8192);
  // calls_ is never cleared in this test, so an empty record means no calibrator above probed,
  // configured or not.
  EXPECT_TRUE(calls_->empty());
  EXPECT_FALSE(stdfs::exists(Path()));
}

TEST_F(CalibrationTest, NumCtxForProbesTheServerTheModelIsOn) {
  Calibrator c = MakeCalibrator({"nvidia", 24 * kGiB, 8 * kGiB}, FitsUpTo(4096));
  // Every probe goes to this server's URL, trailing slash included, rather than to the base
  // endpoint's URL.
  const llm::ModelServer other{"ollama", "http://10.0.0.2:11434/", "", "base-model"};
  EXPECT_EQ(c.numCtxFor("m", other), 4096);
  // With FitsUpTo(4096), 4096 fits and 8192 spills: two probes.
  EXPECT_EQ(*servers_, std::vector<std::string>(2, "http://10.0.0.2:11434/"));
  // Same key as on the base server, so where the model runs is not part of it.
  EXPECT_EQ(File(), "{\n  \"m@nvidia:24576MiB\": 4096\n}");

  // Whether to calibrate still follows the base endpoint.
  for (BaseEndpoint base : {BaseEndpoint{"openai", "https://api.example", 0},
                            BaseEndpoint{"ollama", "http://127.0.0.1:1", 2048}}) {
    Calibrator cal = MakeCalibrator({"nvidia", 24 * kGiB, 8 * kGiB}, FitsUpTo(1 << 30), base);
    // An openai base answers 0 and a configured 2048 answers 2048, even for a model on an Ollama
    // server. Neither probes, as servers_ stays at 2.
    EXPECT_EQ(cal.numCtxFor("n", other), base.num_ctx) << base.provider;
  }
  EXPECT_EQ(servers_->size(), 2u);
}

// The real probe against fake Ollama servers, on the base endpoint's server and on the server a
// model was found on.
TEST_F(CalibrationTest, OllamaProbeAgainstAServer) {
  for (bool on_model_server : {false, true}) {
    SCOPED_TRACE(on_model_server ? "model's server" : "base endpoint");
    std::error_code ec;
    stdfs::remove(Path(), ec);
    fakes::FakeHttp ollama;
    std::atomic<int> loaded_ctx{0};
    ServeOllama(ollama, loaded_ctx);
    // Extra trailing slashes must not change the request targets checked below.
    const std::string url = ollama.url("/") + "//";
    // The base endpoint points nowhere when the model is served elsewhere.
    Calibrator c({"ollama", on_model_server ? "http://127.0.0.1:1" : url, 0},
                 {"nvidia", 24 * kGiB, 24 * kGiB}, calibPath());
    int got = on_model_server ? c.numCtxFor("m", llm::ModelServer{"ollama", url, "", "x"})
                              : c.numCtxFor("m");
    EXPECT_EQ(got, 8192);

    auto reqs = ollama.requests();
    // Three probes, with 4096 and 8192 fitting and 16384 spilling at 970 of 1000. Each probe is a
    // generate then a ps, so six requests, the fifth being the 16384 generate.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/generate");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // The exact body: a one-token ping at the probed num_ctx, not streamed, with a keep_alive so
    // the model stays loaded for the ps that follows.
    EXPECT_EQ(reqs[0].body,
              R"({"keep_alive":"10m","model":"m","options":{"num_ctx":4096,"num_predict":1},)"
              R"("prompt":"ping","stream":false})");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/api/ps");
    EXPECT_NE(reqs[4].body.find("\"num_ctx\":16384"), std::string::npos);
    EXPECT_EQ(File(), "{\n  \"m@nvidia:24576MiB\": 8192\n}");
  }
}

TEST_F(CalibrationTest, OllamaProbeFailures) {
  fakes::FakeHttp ollama;
  fakes::FakeHttp garbled;
  OllamaLoadProbe probe;  // closed before the fakes stop, so they need not wait for its connections

  fakes::ScriptedResponse refused;
  refused.status = 500;
  ollama.on("POST", "/api/generate", refused);
  auto got = probe.probeLoad({}, ollama.url(), "m", 4096);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "probe num_ctx=4096: status 500");
  EXPECT_EQ(ollama.count(), 1u);  // residency is not asked after a refusal

  // generate answers with a default response, but the ps answer is not JSON, so residency cannot
  // be read and the probe fails.
  garbled.on("POST", "/api/generate", fakes::ScriptedResponse{});
  fakes::ScriptedResponse html;
  html.body = "<html>";
  garbled.on("GET", "/api/ps", html);
  EXPECT_FALSE(probe.probeLoad({}, garbled.url(), "m", 4096));

  // A base URL without a scheme fails rather than being guessed at.
  EXPECT_FALSE(probe.probeLoad({}, "127.0.0.1:11434", "m", 4096));
}

}  // namespace
}  // namespace ludra::runner
