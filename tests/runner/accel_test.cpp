/*
 * Tests the accelerator detectors, which report an AccelInfo of device kind, total bytes and free
 * bytes, or nullopt. They cover parsing of nvidia-smi's CSV output in MiB and meminfo-style text
 * in kB, reading single-integer files, and choosing among AMD drm card folders. They also cover
 * DetectAccel, which prefers AMD over NVIDIA over the CPU fallback. The fixture builds every
 * source inside a temporary home folder: drm card files, a meminfo file and a shell-script
 * nvidia-smi put first on PATH. ScopedEnv returns PATH to its starting value.
 */
#include "runner/accel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ludra::runner {
namespace {

namespace stdfs = std::filesystem;
// Expected figures are written in GiB or MiB and compared as bytes, since each detector reports
// bytes.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr uint64_t kMiB = 1024ull * 1024;

// A temporary folder that is also HOME, and PATH restored afterwards.
class AccelTest : public ::testing::Test {
 protected:
  // Creates parent folders first, so a nested drm path can be written in one call; ASSERT ends the
  // test if the write fails.
  void Write(const std::string& rel, const std::string& content) {
    stdfs::path p = stdfs::path(dir_) / rel;
    stdfs::create_directories(p.parent_path());
    ASSERT_TRUE(fs::write_file(p.string(), content, 0644));
  }

  // A fake nvidia-smi, first on PATH, that records its arguments and runs body.
  std::string FakeNvidiaSmi(const std::string& body) {
    // The script overwrites dir_/args with one argument per line on each run, so the file only
    // ever holds the latest run's arguments.
    Write("bin/nvidia-smi", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir_ + "/args\"\n" + body);
    ::chmod((dir_ + "/bin/nvidia-smi").c_str(), 0755);
    env_.Restore();  // PATH as the test found it, before any earlier fake went in front
    std::string path = dir_ + "/bin";
    // Prepending dir_/bin puts the fake ahead of any real nvidia-smi; with PATH unset, only the
    // fake folder is searched.
    if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
    env_.Set("PATH", path);
    // A bare name, so whoever runs it must find the program through PATH.
    return "nvidia-smi";
  }

  // A card folder below drm/ with the given total and, when set, used memory.
  void AmdCard(const std::string& card, const std::string& total,
               std::optional<std::string> used = std::nullopt) {
    Write("drm/" + card + "/device/mem_info_vram_total", total);
    // With no used value the used file is absent, and detectAMD then counts all memory as free.
    if (used) Write("drm/" + card + "/device/mem_info_vram_used", *used);
  }

  // Paths in the order drm folder, meminfo file, nvidia-smi program. None exists until a test
  // writes it, which is how a test leaves a source out.
  AccelSources Sources() const {
    return {dir_ + "/drm", dir_ + "/meminfo", dir_ + "/bin/nvidia-smi"};
  }

  // Declared before dir_, which is initialized from it. Members are initialized in declaration
  // order, so moving this below dir_ would read an unbuilt TempHome.
  ludra::testing::TempHome home_;
  const std::string dir_ = home_.path();
  ludra::testing::ScopedEnv env_;
};

TEST_F(AccelTest, NvidiaSmiParse) {
  struct Case {
    std::string output;
    std::optional<AccelInfo> want;
  };
  // Figures are MiB, so 24576 becomes 24576*kMiB bytes, i.e. 24 GiB. Only the first line is read,
  // so a leading blank line fails even when a good line follows. A total that won't parse, a zero
  // total, or a wrong field count gives nullopt; only an unparsable free counts 0. 17592186044417
  // MiB is 2^44+1, whose byte count 2^64+2^20 does not fit.
  const std::vector<Case> cases = {
      {"24576, 20000\n", AccelInfo{"nvidia", 24576 * kMiB, 20000 * kMiB}},
      {" 8192 , 4096 ", AccelInfo{"nvidia", 8192 * kMiB, 4096 * kMiB}},
      // Two cards: only the first line counts.
      {"8192, 100\n24576, 24000\n", AccelInfo{"nvidia", 8192 * kMiB, 100 * kMiB}},
      // A free field that does not parse counts 0.
      {"8192, [N/A]\n", AccelInfo{"nvidia", 8192 * kMiB, 0}},
      {"[N/A], 100\n", std::nullopt},
      {"0, 0\n", std::nullopt},
      {"8192\n", std::nullopt},
      {"8192, 100, 7\n", std::nullopt},
      {"NVIDIA-SMI has failed because it couldn't communicate with the driver\n", std::nullopt},
      {"", std::nullopt},
      {"\n8192, 100\n", std::nullopt},
      // Figures whose byte counts do not fit in 64 bits count 0 rather than wrapping around.
      {"17592186044417, 100\n", std::nullopt},
      {"8192, 17592186044417\n", AccelInfo{"nvidia", 8192 * kMiB, 0}},
      {"99999999999999999999999, 100\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNvidiaSmi(c.output), c.want) << c.output;
}

TEST_F(AccelTest, Meminfo) {
  const std::string sample =
      "MemTotal:       16314320 kB\n"
      "MemFree:         1203404 kB\n"
      "MemAvailable:    9876543 kB\n"
      "MemTotalBogus:         7 kB\n"
      "Broken:\n"
      "Negative:            -5 kB\n";
  struct Case {
    std::string key;
    uint64_t want;
  };
  // Keys match whole names: Mem finds neither MemTotal nor MemTotalBogus, and MemTotal is not
  // taken from MemTotalBogus. Values stay in kB; a missing value, a negative value or an absent
  // key gives 0.
  const std::vector<Case> cases = {
      {"MemTotal", 16314320}, {"MemAvailable", 9876543}, {"MemTotalBogus", 7}, {"Mem", 0},
      {"Broken", 0},          {"Negative", 0},           {"SwapTotal", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MeminfoKB(sample, c.key), c.want) << c.key;
}

TEST_F(AccelTest, ReadUintFile) {
  // Whitespace around the digits is accepted; a sign, trailing letters, a missing file or a folder
  // all read as 0.
  Write("a", " 123\n");
  Write("b", "-1");
  Write("c", "12x");
  EXPECT_EQ(readUintFile(dir_ + "/a"), 123u);
  EXPECT_EQ(readUintFile(dir_ + "/b"), 0u);
  EXPECT_EQ(readUintFile(dir_ + "/c"), 0u);
  EXPECT_EQ(readUintFile(dir_ + "/missing"), 0u);
  EXPECT_EQ(readUintFile(dir_), 0u);
}

TEST_F(AccelTest, AmdPicksTheLargestCard) {
  // Free is total minus used, so card1 gives 24-4 = 20 GiB. renderD128 holds 64 GiB yet is passed
  // over, and card2's zero total loses to every other card.
  AmdCard("card0", std::to_string(16 * kGiB) + "\n", std::to_string(1 * kGiB));
  AmdCard("card1", std::to_string(24 * kGiB) + "\n", std::to_string(4 * kGiB) + "\n");
  AmdCard("card2", "0\n", "0");
  AmdCard("renderD128", std::to_string(64 * kGiB));  // not a card folder
  EXPECT_EQ(detectAMD(dir_ + "/drm"), (AccelInfo{"amdgpu", 24 * kGiB, 20 * kGiB}));
}

TEST_F(AccelTest, AmdEqualCardsKeepTheFirstAndOverusedMeansNoneFree) {
  // card0 wins although card1 has more free, because the larger total decides and a tie keeps the
  // first. Used 1500 over a total of 1000 yields free 0, not a wrapped unsigned difference.
  AmdCard("card0", "1000", "1500");
  AmdCard("card1", "1000", "10");
  EXPECT_EQ(detectAMD(dir_ + "/drm"), (AccelInfo{"amdgpu", 1000, 0}));
}

TEST_F(AccelTest, AmdWithoutUsedFileCountsAllFree) {
  AmdCard("card0", "4096");
  EXPECT_EQ(detectAMD(dir_ + "/drm"), (AccelInfo{"amdgpu", 4096, 4096}));
  // A drm folder that does not exist gives nullopt, not a zero-sized card.
  EXPECT_EQ(detectAMD(dir_ + "/nothing"), std::nullopt);
}

TEST_F(AccelTest, NvidiaSmiOnPath) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<AccelInfo> want;
  };
  // With two GPUs the first line wins: 8192 MiB = 8 GiB total with 8000 MiB free. Text on stderr
  // does not disturb parsing, and a nonzero exit rejects even well-formed output.
  const std::vector<Case> cases = {
      {"one GPU", "echo '24576, 20480'\n", AccelInfo{"nvidia", 24 * kGiB, 20 * kGiB}},
      {"two GPUs", "echo '8192, 8000'; echo '24576, 24000'\n",
       AccelInfo{"nvidia", 8 * kGiB, 8000 * kMiB}},
      {"warning on stderr", "echo 'warning: persistence mode' >&2; echo '8192, 1024'\n",
       AccelInfo{"nvidia", 8 * kGiB, 1 * kGiB}},
      {"garbage", "echo 'No devices were found'\n", std::nullopt},
      {"failing", "echo '24576, 20480'; exit 9\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string program = FakeNvidiaSmi(c.script);
    EXPECT_EQ(detectNVIDIA(program), c.want) << c.name;
  }
  // Read after the loop, so this checks the arguments of the last run only.
  auto args = fs::read_file(dir_ + "/args");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, "--query-gpu=memory.total,memory.free\n--format=csv,noheader,nounits\n");
  // A program that cannot be started gives nullopt rather than an error.
  EXPECT_EQ(detectNVIDIA(dir_ + "/no-such-program"), std::nullopt);
}

TEST_F(AccelTest, DetectPrefersAmdThenNvidiaThenCpu) {
  // 16777216 kB = 16 GiB total and 8388608 kB = 8 GiB available, with no drm card and no
  // nvidia-smi yet.
  Write("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
  EXPECT_EQ(DetectAccel(Sources()), (AccelInfo{"cpu", 16 * kGiB, 8 * kGiB}));

  // Each source is added on top of the previous ones, so each expectation shows the new source
  // overriding them: NVIDIA beats the CPU, then AMD beats both.
  FakeNvidiaSmi("echo '12288, 6144'\n");
  EXPECT_EQ(DetectAccel(Sources()), (AccelInfo{"nvidia", 12 * kGiB, 6 * kGiB}));
  AccelSources by_path = Sources();
  // A bare name is resolved through the PATH that FakeNvidiaSmi set.
  by_path.nvidia_smi = "nvidia-smi";
  EXPECT_EQ(DetectAccel(by_path), (AccelInfo{"nvidia", 12 * kGiB, 6 * kGiB}));

  AmdCard("card0", "2048", "48");
  // 2048 total less 48 used leaves 2000 free.
  EXPECT_EQ(DetectAccel(Sources()), (AccelInfo{"amdgpu", 2048, 2000}));
}

TEST_F(AccelTest, CpuFigureTooLargeForBytesCountsZero) {
  // 2^54+1 kB is 2^64+1024 bytes, too large for 64 bits, so total counts 0, while 4 kB available
  // still becomes 4096 bytes.
  Write("meminfo", "MemTotal: 18014398509481985 kB\nMemAvailable: 4 kB\n");
  EXPECT_EQ(detectCPU(dir_ + "/meminfo"), (AccelInfo{"cpu", 0, 4096}));
}

TEST_F(AccelTest, NothingToReadIsAnEmptyCpu) {
  // With no drm folder, meminfo or program, the CPU fallback still answers, with zeros.
  EXPECT_EQ(DetectAccel(Sources()), (AccelInfo{"cpu", 0, 0}));
  EXPECT_EQ(procMeminfoKB("MemTotal", dir_ + "/meminfo"), 0u);
}

}  // namespace
}  // namespace ludra::runner
