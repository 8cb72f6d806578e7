// The headless runner's peak memory under answers and changes that are large on purpose, each
// against a fresh ludra-runner with a recording fake coordinator, a scripted fake Ollama and a
// real git repository:
//   1. one model answer holding 3,000 "read_file" calls of a 70 KB file (the tools' largest
//      answer each), then "done";
//   2. a review of a branch that adds three text files of 100 MB each;
//   3. "grep" over 80 hard links to one file holding a single line of 10 MiB;
//   4. 30 answers each carrying 15 MiB of tool-call arguments;
//   5. an image task whose ComfyUI "/view" answers 1.2 GB.
// Prints the runner's peak resident set (VmHWM) once the task is reported, and whether it stayed
// under 150 MB (the first two) or 300 MB (the others). A case whose task was not completed measured
// nothing: it prints no figure, and the bench exits 1.
// Usage: bench_runner_memory [-calls=N] [-review-mb=N] [-view-mb=N] [-only=N]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/fs.h"
#include "base/proc.h"
#include "bench_util.h"
#include "fakes/fake_http.h"
#include "fakes/fake_models.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace ludra;

// VmHWM is in kB: 150 * 1024 = 153,600 kB, printed back as 150 MB.
constexpr long kLimitKb = 150 * 1024;
constexpr long kWideLimitKb = 300 * 1024;
// How long each case waits for the task report.
constexpr auto kPatience = std::chrono::minutes(10);

// Answers the routes a runner calls and hands out one task; records the task's report.
class OneTaskCoordinator {
 public:
  // One handler answers every route. Registration, endpoints and /files get fixed ids, the first
  // /next gets the task, and everything else gets 204.
  explicit OneTaskCoordinator(std::string task_json) : task_(std::move(task_json)) {
    http_.otherwise([this](const fakes::RecordedRequest& r) {
      fakes::ScriptedResponse s;
      s.content_type = "application/json";
      if (r.path == "/files") {
        s.body = R"({"id":"f-1","name":"image.png","kind":"output"})";
      } else if (r.path == "/workers/register") {
        s.body = R"({"id":"w-1"})";
      } else if (r.path == "/endpoints") {
        s.body = R"({"id":"e-1"})";
      } else if (r.path == "/next" && !handed_out_.exchange(true)) {
        s.body = task_;
      } else {
        // Atomic because the fake server's thread sets it while PeakOfOneTask polls it from the
        // main thread.
        if (r.path.ends_with("/complete") || r.path.ends_with("/fail")) reported_ = true;
        s.status = 204;
      }
      return s;
    });
  }
  std::string url() const { return http_.url(); }
  bool reported() const { return reported_; }
  // The task's report as it was posted.
  std::string report() const {
    for (const auto& r : http_.requests()) {
      if (r.path.ends_with("/complete") || r.path.ends_with("/fail")) return r.path + " " + r.body;
    }
    return "";
  }

 private:
  std::string task_;
  std::atomic<bool> handed_out_{false};
  std::atomic<bool> reported_{false};
  // Declared after the flags its handler touches, so it is destroyed before them.
  fakes::FakeHttp http_;
};

// A repository with one commit on "main", pushed to a bare "origin", and a home whose git
// configuration names a committer; the runner gets exactly this environment.
class Sandbox {
 public:
  // The gitconfig must exist before any git call, because Env points GIT_CONFIG_GLOBAL at it.
  // defaultBranch main makes "push origin main" find the branch.
  Sandbox() {
    std::filesystem::create_directories(dir_.file("home"));
    std::filesystem::create_directories(dir_.file("tmp"));
    check(bool(fs::write_file(dir_.file("home/gitconfig"),
                              "[user]\n\tname = Bench\n\temail = bench@example.test\n"
                              "[init]\n\tdefaultBranch = main\n",
                              0600)),
          "gitconfig");
    Git(root(), {"init", "-q", "--bare", dir_.file("origin.git")});
    Git(root(), {"init", "-q", repo()});
    Write("README.md", "hello\n");
    Git(repo(), {"add", "-A"});
    Git(repo(), {"commit", "-q", "-m", "init"});
    Git(repo(), {"remote", "add", "origin", dir_.file("origin.git")});
    Git(repo(), {"push", "-q", "origin", "main"});
  }
  std::string root() const { return dir_.path(); }
  std::string repo() const { return dir_.file("repo"); }
  // The whole environment of both git and the runner. GIT_CONFIG_NOSYSTEM leaves the gitconfig
  // above as the only configuration read.
  std::vector<std::string> Env() const {
    return {"HOME=" + dir_.file("home"), "PATH=/usr/bin:/bin", "TMPDIR=" + dir_.file("tmp"),
            "GIT_CONFIG_GLOBAL=" + dir_.file("home/gitconfig"), "GIT_CONFIG_NOSYSTEM=1"};
  }
  // args is taken by value so "git" can be put in front of it; args[1] is then the subcommand
  // named on failure.
  void Git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), "git");
    proc::Options opts;
    opts.dir = dir;
    opts.env = Env();
    auto out = proc::run(args, opts);
    check(out && out->success(), "git " + args[1] + (out ? ": " + out->output : ""));
  }
  void Write(const std::string& name, const std::string& content) const {
    check(bool(fs::write_file(repo() + "/" + name, content, 0644)), "write " + name);
  }

 private:
  testing::TempDir dir_{"ludra-bench"};
};

// Runs one runner on cfg until the coordinator has the task's report and gives its peak RSS.
long PeakOfOneTask(const Sandbox& git, const OneTaskCoordinator& coord,
                   const std::string& cfg_text) {
  std::string cfg = git.root() + "/runner.json";
  // The temporary stream closes before the runner starts. Each case writes into its own fresh
  // Sandbox.
  std::ofstream(cfg) << cfg_text;
  testing::ChildProcess runner;
  check(runner.Start({LUDRA_RUNNER_BIN, "--config", cfg}, {.env = git.Env(),
                                                           .log = git.root() + "/runner.log",
                                                           .out = git.root() + "/runner.out"}),
        "start ludra-runner");
  check(testing::WaitUntil([&] { return coord.reported(); }, kPatience), "task report");
  // Read before SIGTERM, while the process still exists, so the high-water mark covers the whole
  // task.
  long peak = StatusKb(runner.pid(), "VmHWM:");
  runner.Signal(SIGTERM);
  runner.WaitExit(std::chrono::minutes(1));
  return peak;
}

// Matches the runner bench's config, plus a token and the sandbox repository as the executor's
// repoDir.
std::string Config(const std::string& coord, const std::string& model_url,
                   const std::string& repo) {
  return R"({"coordinator":")" + coord +
         R"(","token":"t","name":"bench","pollIntervalSec":1,"updateCheckIntervalSec":-1,)"
         R"("endpoints":[{"provider":"ollama","baseURL":")" +
         model_url + R"(","model":"qwen","numCtx":4096}],"executor":{"repoDir":")" + repo +
         R"("}})";
}

// Set by Print for any case whose task was not completed, and becomes main's exit status.
bool g_unmeasured = false;

void Print(const char* what, long peak_kb, const std::string& report, long limit_kb = kLimitKb) {
  // The report is "<path> <body>": only a completion did the work the figure is meant to show.
  if (!report.substr(0, report.find(' ')).ends_with("/complete")) {
    g_unmeasured = true;
    std::printf("%-44s NOT MEASURED: the task was not completed\n", what);
    std::printf("  report: %.300s\n", report.c_str());
    return;
  }
  // The comparison is strict, so exactly limit_kb prints OVER.
  std::printf("%-44s %8ld kB peak (VmHWM)  %s %ld MB\n", what, peak_kb,
              peak_kb < limit_kb ? "under" : "OVER", limit_kb / 1024);
  std::printf("  report: %.160s\n", report.c_str());
}

std::string ExecuteTaskJson(const std::string& id) {
  return R"({"id":")" + id +
         R"(","brief":"Change it","type":"execute","priority":2,"status":"claimed",)"
         R"("project":"default"})";
}

void GrepOverHardLinks() {
  Sandbox git;
  // 10,485,758 'g' plus the newline make one 10,485,759-byte line, committed and pushed so the
  // repository holds it.
  git.Write("big.txt", std::string((10 << 20) - 2, 'g') + "\n");
  git.Git(git.repo(), {"add", "-A"});
  git.Git(git.repo(), {"commit", "-q", "-m", "big"});
  git.Git(git.repo(), {"push", "-q", "origin", "main"});
  OneTaskCoordinator coord(ExecuteTaskJson("1111222233334444"));
  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  // Four scripted answers in order: make 80 hard links through run, grep, remove the links, then
  // write a note and call done.
  ollama.Reply(fakes::ModelReply::Calls(
      {{"l", "run",
        R"({"command":"python3 -c \"[__import__('os').link('big.txt','l%d.txt'%i) for i in range(80)]\""})"}}));
  ollama.Reply(fakes::ModelReply::Calls({{"g", "grep", R"({"pattern":"g+"})"}}));
  ollama.Reply(fakes::ModelReply::Calls(
      {{"r", "run",
        R"({"command":"python3 -c \"[__import__('os').remove('l%d.txt'%i) for i in range(80)]\""})"}}));
  ollama.Reply(fakes::ModelReply::Calls(
      {{"w", "write_file", R"({"path":"note.txt","content":"read\n"})"}, {"d", "done", "{}"}}));
  long peak = PeakOfOneTask(git, coord, Config(coord.url(), ollama.base_url(), git.repo()));
  Print("grep over 80 hard links to a 10 MiB line", peak, coord.report(), kWideLimitKb);
}

void LargeArguments() {
  Sandbox git;
  OneTaskCoordinator coord(ExecuteTaskJson("5555666677778888"));
  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  // 15 << 20 = 15,728,640 bytes per answer. Appending the index makes each of the 30 contents
  // differ.
  const std::string content(15 << 20, 'a');
  for (int i = 0; i < 30; ++i) {
    ollama.Reply(fakes::ModelReply::Calls(
        {{"w" + std::to_string(i), "write_file",
          R"({"path":"a.txt","content":")" + content + std::to_string(i) + R"("})"}}));
  }
  ollama.Reply(fakes::ModelReply::Calls({{"d", "done", "{}"}}));
  long peak = PeakOfOneTask(git, coord, Config(coord.url(), ollama.base_url(), git.repo()));
  Print("30 answers of 15 MiB arguments", peak, coord.report(), kWideLimitKb);
}

void LargeImage(int64_t mb) {
  Sandbox git;
  OneTaskCoordinator coord(R"({"id":"9999aaaabbbbcccc","brief":"a cat","type":"image",)"
                           R"("priority":2,"status":"claimed","project":"default",)"
                           R"("contextRefs":["{}"]})");
  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  fakes::FakeHttp comfy;
  // A fake ComfyUI. /prompt returns p1, /history/p1 lists one image, /view streams the image, and
  // any other path gets 404.
  comfy.otherwise([mb](const fakes::RecordedRequest& r) {
    fakes::ScriptedResponse s;
    s.content_type = "application/json";
    if (r.path == "/prompt") {
      s.body = R"({"prompt_id":"p1"})";
    } else if (r.path == "/history/p1") {
      s.body = R"({"p1":{"outputs":{"9":{"images":[{"filename":"cat.png","type":"output"}]}}}})";
    } else if (r.path == "/view") {
      s.content_type = "image/png";
      // Writes mb pieces of 1 MiB and stops early if a write fails. The default 1200 gives
      // 1,258,291,200 bytes.
      s.stream = [mb](const fakes::StreamWrite& write) {
        const std::string piece(1 << 20, 'p');
        for (int64_t i = 0; i < mb; ++i) {
          if (!write(piece)) return;
        }
      };
    } else {
      s.status = 404;
    }
    return s;
  });
  std::string cfg = R"({"coordinator":")" + coord.url() +
                    R"(","token":"t","name":"bench","pollIntervalSec":1,)"
                    R"("updateCheckIntervalSec":-1,"maxFileMiB":4096,)"
                    R"("endpoints":[{"provider":"ollama","baseURL":")" +
                    ollama.base_url() +
                    R"(","model":"qwen","numCtx":4096}],)"
                    R"("sd":{"endpoint":")" +
                    comfy.url() + R"(","defaultModel":"m"}})";
  long peak = PeakOfOneTask(git, coord, cfg);
  std::string what = "ComfyUI /view of " + std::to_string(mb) + " MiB";
  // The report is cut to 200 characters before Print shortens it further.
  Print(what.c_str(), peak, coord.report().substr(0, 200), kWideLimitKb);
}

void ManyCallsInOneAnswer(int calls) {
  Sandbox git;
  std::string big;
  // 700 lines of 100 bytes make the 70,000-byte file.
  for (int i = 0; i < 700; ++i) big += std::string(99, 'y') + "\n";
  git.Write("big.txt", big);
  git.Git(git.repo(), {"add", "-A"});
  git.Git(git.repo(), {"commit", "-q", "-m", "big"});
  git.Git(git.repo(), {"push", "-q", "origin", "main"});

  OneTaskCoordinator coord(R"({"id":"0123456789abcdef","brief":"Read it","type":"execute",)"
                           R"("priority":2,"status":"claimed","project":"default"})");
  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  std::vector<fakes::FakeToolCall> reads;
  // Every call gets its own id, and all of them read the same file.
  for (int i = 0; i < calls; ++i) {
    reads.push_back({"call_" + std::to_string(i), "read_file", R"({"path":"big.txt"})"});
  }
  ollama.Reply(fakes::ModelReply::Calls(std::move(reads)));
  ollama.Reply(fakes::ModelReply::Calls(
      {{"w", "write_file", R"({"path":"note.txt","content":"read\n"})"}, {"d", "done", "{}"}}));

  long peak = PeakOfOneTask(git, coord, Config(coord.url(), ollama.base_url(), git.repo()));
  std::string what = std::to_string(calls) + " read_file calls in one answer";
  Print(what.c_str(), peak, coord.report());
}

void ReviewOfLargeChange(int mb_per_file) {
  Sandbox git;
  // The large files go on a new branch, and the checkout at the end returns to main, so main
  // itself stays small.
  git.Git(git.repo(), {"checkout", "-q", "-b", "co/bench/feat0001"});
  const std::string filler(70, 'r');
  for (int f = 0; f < 3; ++f) {
    std::ofstream out(git.repo() + "/large" + std::to_string(f) + ".txt");
    for (long n = 0, written = 0; written < long{mb_per_file} << 20; ++n) {
      std::string line = std::to_string(n) + " " + filler + "\n";
      out << line;
      written += static_cast<long>(line.size());
    }
  }
  git.Git(git.repo(), {"add", "-A"});
  git.Git(git.repo(), {"commit", "-q", "-m", "large"});
  // The branch is not pushed; it exists only in the working repository.
  git.Git(git.repo(), {"checkout", "-q", "main"});

  OneTaskCoordinator coord(
      R"({"id":"fedcba9876543210","brief":"Add large files","type":"review","priority":2,)"
      R"("status":"claimed","project":"default","contextRefs":)"
      R"(["branch=co/bench/feat0001 committed=true passed=true"]})");
  fakes::FakeModelServer ollama(fakes::ModelApi::ollama);
  ollama.SetInstalled({"qwen"});
  // The model's one answer is plain text with no tool calls.
  ollama.Reply(fakes::ModelReply::Text("approve"));

  long peak = PeakOfOneTask(git, coord, Config(coord.url(), ollama.base_url(), git.repo()));
  std::string what = "review of 3 x " + std::to_string(mb_per_file) + " MB of added text";
  Print(what.c_str(), peak, coord.report());
}

}  // namespace

int main(int argc, char** argv) {
  int64_t calls = 3000;
  int64_t review_mb = 100;
  int64_t view_mb = 1200;
  int64_t only = 0;
  ludra::FlagSet flags(argv[0]);
  flags.int_var(&calls, "calls", 3000, "tool calls in the one large answer");
  flags.int_var(&review_mb, "review-mb", 100, "size of each of the three reviewed files in MB");
  flags.int_var(&view_mb, "view-mb", 1200, "size of the ComfyUI image in MiB");
  // A value outside 0 to 5 runs no case and exits 0.
  flags.int_var(&only, "only", 0, "run only this scenario (1-5); 0 runs all");
  flags.parse_or_exit(std::vector<std::string>(argv + 1, argv + argc));
  // Cases run in sequence, each with its own Sandbox, fake servers and runner, and each prints as
  // soon as it finishes.
  if (only == 0 || only == 1) ManyCallsInOneAnswer(static_cast<int>(calls));
  if (only == 0 || only == 2) ReviewOfLargeChange(static_cast<int>(review_mb));
  if (only == 0 || only == 3) GrepOverHardLinks();
  if (only == 0 || only == 4) LargeArguments();
  if (only == 0 || only == 5) LargeImage(view_mb);
  return g_unmeasured ? 1 : 0;
}
