// The agent executor's costs:
//  1. the "grep" tool over a generated tree of 50,000 files against `grep -rn` of the same pattern
//     over the same tree, in the same run (best of several passes each, caches warm);
//  2. a scripted 30-turn session against a fake OpenAI-style model server, with the time spent
//     in the model calls and in the run tool's shells taken out: what remains is the loop's own
//     overhead with the file tools.
// Usage: bench_executor [files] (default 50000).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/proc.h"
#include "bench_util.h"
#include "executor/agent.h"
#include "fakes/fake_models.h"

namespace {

using namespace ludra;
using Clock = std::chrono::steady_clock;

// Milliseconds since t0 on the steady clock, as a double so that passes under a millisecond keep
// their fraction.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// mkdtemp replaces the trailing XXXXXX in place, so the buffer is passed through data() and the
// same string, now naming the new folder, is returned.
std::string make_temp() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/ludra-bench-XXXXXX";
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  return tmpl;
}

// Source-like files of about 40 lines in folders of 50; one file in 500 holds the needle.
void make_tree(const std::string& root, int files) {
  // One body is built once and written into every file: 40 lines, each about 60 bytes.
  std::string body;
  for (int l = 0; l < 40; ++l) {
    body += "func helper" + std::to_string(l) + "(x int) int { return x * " + std::to_string(l) +
            " } // filler text\n";
  }
  for (int i = 0; i < files; ++i) {
    // Each run of 50 consecutive files shares a pkg folder, and each run of 50 pkg folders shares
    // a mod folder; for example, i = 2549 lands in mod1/pkg50.
    std::string dir = root + "/mod" + std::to_string(i / 2500) + "/pkg" + std::to_string(i / 50);
    // A pkg folder's first file always has i divisible by 50, so the folder is created once, just
    // before its first file.
    if (i % 50 == 0) std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/file" + std::to_string(i) + ".go");
    out << body;
    // The needle goes into files 0, 500, 1000 and so on, after the 40 body lines; 50,000 files
    // give 100 matching lines.
    if (i % 500 == 0) out << "var needle_" << i << " = 1\n";
  }
}

// Keeps the fastest pass, so that a pass slowed by other work on the machine does not count. With
// zero passes it returns 1e18.
double best_of(int passes, const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < passes; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, ms_since(t0));
  }
  return best;
}

size_t count_lines(const std::string& s) {
  // A last line without a newline still counts: "a\nb" gives 2, "a\n" gives 1, and an empty string
  // gives 0.
  if (s.empty()) return 0;
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + (s.back() == '\n' ? 0 : 1);
}

void bench_search(int files) {
  std::string root = make_temp();
  auto t0 = Clock::now();
  make_tree(root, files);
  std::printf("tree: %d files generated in %.0f ms\n", files, ms_since(t0));

  executor::Registry tools = executor::ToolsWithPolicy(executor::HardenedPolicy());
  const auto& grep_tool = tools.at("grep");
  // The pattern uses only brackets and a star, so grep reads it the same way under its default
  // basic regular expressions.
  const std::string pattern = "needle_[0-9][0-9]*";
  std::string ours;
  std::string theirs;
  auto run_ours = [&] {
    auto r = grep_tool.run({}, root, R"({"pattern":")" + pattern + R"("})");
    check(r.has_value(), "grep tool: " + (r ? "" : r.error().message));
    ours = *r;
  };
  auto run_theirs = [&] {
    // grep -rn runs from root over ".", so it prints relative paths. Exit status 0 requires at
    // least one match, so a tree without needles fails this check.
    auto r = proc::run({"grep", "-rn", pattern, "."}, {.dir = root});
    check(r.has_value() && r->exit_status == 0, "grep -rn failed");
    theirs = r->output;
  };
  // These first, untimed runs mean that the timed passes below all start with warm caches.
  run_ours();  // warm the page cache and the directory cache for both
  run_theirs();
  double ours_ms = best_of(5, run_ours);
  double theirs_ms = best_of(5, run_theirs);
  // Only line counts are compared, because the two tools may print a match in different formats.
  check(count_lines(ours) == count_lines(theirs), "different match counts");
  std::printf("search: grep tool %.1f ms, grep -rn %.1f ms, ratio %.2f (%zu matches)\n", ours_ms,
              theirs_ms, ours_ms / theirs_ms, count_lines(ours));
  std::filesystem::remove_all(root);
}

// Times every model call it passes on.
class TimedModel : public llm::ToolCaller {
 public:
  // Keeps only a reference, so the wrapped caller must outlive this object.
  explicit TimedModel(const llm::ToolCaller& inner) : inner_(inner) {}
  Result<llm::ToolTurn> RunTools(std::stop_token stop, const std::vector<llm::Message>& messages,
                                 const std::vector<llm::ToolDef>& tools) const override {
    auto t0 = Clock::now();
    auto r = inner_.RunTools(stop, messages, tools);
    // RunTools is const, so spent_ms is mutable; it adds up over every call in the session.
    spent_ms += ms_since(t0);
    return r;
  }
  mutable double spent_ms = 0;

 private:
  const llm::ToolCaller& inner_;
};

void script_session(fakes::FakeModelServer& server) {
  auto call = [](int turn, std::string name, std::string args) {
    return fakes::ModelReply::Calls({{"call_" + std::to_string(turn), name, args}}, 1000, 50);
  };
  // The remainder of turn by 10 chooses the tool. Turns 10 and 20 have remainder 0 and fall to the
  // default, which reads a file that never exists.
  for (int turn = 1; turn <= 29; ++turn) {
    std::string f = "src/f" + std::to_string(turn % 7) + ".go";
    switch (turn % 10) {
      case 1:
      case 6:
        server.Reply(call(turn, "write_file",
                          R"({"path":")" + f +
                              R"(","content":"package x\n\nfunc f() int { return )" +
                              std::to_string(turn) + R"( }\n"})"));
        break;
      case 2:
      case 7:
        server.Reply(call(turn, "read_file", R"({"path":")" + f + R"("})"));
        break;
      case 3:
        server.Reply(
            call(turn, "edit", R"({"path":")" + f + R"(","old":"return","new":"return 1 +"})"));
        break;
      case 4:
      case 8:
        server.Reply(call(turn, "grep", R"({"pattern":"func \\w+\\(","path":"."})"));
        break;
      case 5:
        server.Reply(call(turn, "list", R"({"path":"src"})"));
        break;
      case 9:
        server.Reply(call(turn, "run", R"({"command":"ls src | wc -l"})"));
        break;
      default:
        server.Reply(call(turn, "read_file", R"({"path":"src/missing.go"})"));
    }
  }
  // The 30th reply calls done, which is what lets the check below require exactly 30 turns and
  // done.
  server.Reply(call(30, "done", R"({"summary":"finished"})"));
}

void bench_session() {
  std::string ws = make_temp();
  for (int i = 0; i < 200; ++i) {
    std::filesystem::create_directories(ws + "/lib");
    std::ofstream(ws + "/lib/l" + std::to_string(i) + ".go") << "package lib\n\nfunc L() {}\n";
  }
  fakes::FakeModelServer server(fakes::ModelApi::openai);
  script_session(server);
  auto provider = llm::New("openai", server.base_url(), "bench-model", "key", 0, 0);
  check(provider.has_value(), "provider");
  TimedModel model(*llm::AsToolCaller(**provider));

  executor::Registry tools = executor::ToolsWithPolicy(executor::HardenedPolicy());
  double shell_ms = 0;
  // The original tool function is copied before it is replaced. The wrapper calls this copy;
  // calling tools.at("run").run instead would make the wrapper call itself.
  executor::ToolFn run = tools.at("run").run;
  tools.at("run").run = [&](std::stop_token stop, const std::string& dir, std::string_view args) {
    auto t0 = Clock::now();
    auto r = run(stop, dir, args);
    shell_ms += ms_since(t0);
    return r;
  };

  auto t0 = Clock::now();
  executor::LoopOutcome out = executor::Run({}, model, tools, ws, "sys", "task", 30, 0);
  double wall = ms_since(t0);
  // If the session stops early or fails, its timings would not describe 30 turns, so the check
  // stops the run.
  check(out.ok() && out.result.done && out.result.turns == 30, "session did not finish");
  // The overhead is what remains of the wall time after model calls and shells are taken out,
  // divided by 30 for the time a turn.
  std::printf(
      "session: 30 turns in %.1f ms; model calls %.1f ms, run tool shells %.1f ms; "
      "loop overhead %.2f ms (%.3f ms a turn)\n",
      wall, model.spent_ms, shell_ms, wall - model.spent_ms - shell_ms,
      (wall - model.spent_ms - shell_ms) / 30);
  std::filesystem::remove_all(ws);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for an argument that is not a number, which produces an empty tree.
  int files = argc > 1 ? std::atoi(argv[1]) : 50000;
  bench_search(files);
  bench_session();
  return 0;
}
