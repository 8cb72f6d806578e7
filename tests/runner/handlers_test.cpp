/*
 * Tests the runner's task handling in three parts. RouteOf picks a route from task type,
 * capabilities and the configured sections. buildPrompt joins the brief with one context section
 * per reference, reading only files inside the working folder and within count and size limits.
 * Runner::handle is tested end to end against a fake coordinator and a fake Ollama server, with
 * checks on completion and failure reports, ledger charges and log lines. PromptTest lays out a
 * working folder with hidden files, the runner's own config, and symlinks pointing inside and
 * outside it. HandleTest starts one runner per test with a temporary working folder and reads
 * reports back from the requests the coordinator recorded.
 */
#include "runner/handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/fs.h"
#include "fakes/fake_models.h"
#include "runner/runner.h"
#include "runner/runner_fixture.h"

namespace ludra::runner {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::ModelReply;
using ludra::testing::TempDir;
using ludra::testing::TempHome;
using testing::FakeCoordinator;
using testing::LogCapture;
using testing::MakeTask;
using testing::TestConfig;
using testing::TestOptions;

// Capability "gpu-render" outranks type "execute", and "can-execute" or "image-gen" routes a task
// whatever its type. A review or execute task without an executor section gets no_executor, a
// render task without a render section gets no_render, and an image task without an SD section
// gets no_image. "can-review" does not make a review, and type matching is case-sensitive, so
// "Review" is plain.
TEST(RouteOfTest, TypeAndCapabilitiesDecide) {
  Config none;
  Config all;
  // Default-constructed sections: only their presence matters to RouteOf.
  all.executor = ExecutorConfig{};
  all.render = RenderConfig{};
  all.sd = SDConfig{};
  struct Case {
    const Config* cfg;
    std::string type;
    std::vector<std::string> caps;
    Route want;
  } cases[] = {
      {&all, "render", {}, Route::render},
      {&all, "execute", {"gpu-render"}, Route::render},
      {&all, "execute", {}, Route::execute},
      {&all, "", {"can-execute"}, Route::execute},
      {&all, "review", {}, Route::review},
      {&all, "image", {}, Route::image},
      {&all, "draft", {"image-gen"}, Route::image},
      {&all, "draft", {"can-code"}, Route::plain},
      {&none, "review", {}, Route::no_executor},
      {&none, "execute", {}, Route::no_executor},
      {&none, "", {"can-execute"}, Route::no_executor},
      {&none, "render", {}, Route::no_render},
      {&none, "", {"gpu-render"}, Route::no_render},
      {&none, "image", {}, Route::no_image},
      {&none, "draft", {"can-review"}, Route::plain},
      {&none, "Review", {}, Route::plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteOf(*c.cfg, MakeTask("t", c.type, c.caps)), c.want)
        << c.type << " " << ::testing::PrintToString(c.caps);
  }
}

class PromptTest : public ::testing::Test {
 protected:
  // Builds work with a sub folder, a hidden .ludra folder and the runner's runner.json, plus an
  // outside folder. Four symlinks point outside, to a plain file, to the hidden file and to the
  // config. Each forbidden file holds a SECRET marker that the checks below look for.
  void SetUp() override {
    namespace sfs = std::filesystem;
    work_ = dir_.path() + "/work";
    outside_ = dir_.path() + "/outside";
    sfs::create_directories(work_ + "/sub");
    sfs::create_directories(work_ + "/.ludra");
    sfs::create_directories(outside_);
    Write(work_ + "/notes.md", "abc");
    Write(work_ + "/sub/inner.txt", "inner");
    Write(work_ + "/.ludra/runner.json", "SECRET-HIDDEN");
    Write(work_ + "/runner.json", "SECRET-CONFIG");
    Write(outside_ + "/secret.txt", "SECRET-OUTSIDE");
    sfs::create_symlink(outside_ + "/secret.txt", work_ + "/link_out");
    sfs::create_symlink("notes.md", work_ + "/link_in");
    sfs::create_symlink(".ludra/runner.json", work_ + "/link_hidden");
    sfs::create_symlink("runner.json", work_ + "/link_config");
    // The working folder, plus the runner's own files that must never be read even though they sit
    // inside it.
    files_ = {work_, {work_ + "/runner.json"}};
  }
  static void Write(const std::string& p, std::string_view s) {
    ASSERT_TRUE(fs::write_file(p, s, 0600));
  }
  std::string Prompt(std::vector<std::string> refs) {
    // Every prompt here has the brief "Brief"; only the references vary.
    return buildPrompt(MakeTask("t", "", {}, std::move(refs), "Brief"), files_);
  }

  TempHome home_;
  TempDir dir_;
  std::string work_, outside_;
  ContextFiles files_;
};

TEST_F(PromptTest, BriefThenOneSectionPerReference) {
  // Each reference adds a header line, and a readable file adds its contents after a newline. A
  // reference that cannot be read puts its reason in the header. Sections are joined by newlines
  // with no trailing one. "model=x" is treated as a file name here.
  EXPECT_EQ(buildPrompt(MakeTask("t", "", {}, {"notes.md", "model=x"}, "Summarise"), files_),
            "Summarise\n--- context: notes.md ---\nabc\n--- context: model=x (unavailable: "
            "open model=x: no such file or directory) ---");
  // With no references the brief is returned exactly as stored, whitespace included.
  EXPECT_EQ(buildPrompt(MakeTask("t", "", {}, {}, " Brief as stored \n"), files_),
            " Brief as stored \n");
}

TEST_F(PromptTest, OnlyFilesInsideTheWorkingFolderAreRead) {
  // Sparse: 64 GiB on paper, nothing on disk.
  { std::ofstream(work_ + "/huge.bin"); }
  // 64 << 30 bytes is 64 GiB. truncate extends the file without writing data, and the case below
  // expects the size limit alone to reject it.
  ASSERT_EQ(::truncate((work_ + "/huge.bin").c_str(), off_t{64} << 30), 0);
  // Shows the order of the checks. Absolute paths are refused before any lookup, and dot segments
  // and doubled slashes are resolved before the folder check. Symlinks are judged by their
  // targets, so link_in reads notes.md while link_out, link_hidden and link_config are refused for
  // their targets' reasons. A directory is refused as not a regular file, and a missing file
  // reports the open error with the reference as written.
  struct Case {
    std::string ref;
    std::string want;  // the content, or the reason it is unavailable
    bool read;
  } cases[] = {
      {"notes.md", "abc", true},
      {"./sub/../notes.md", "abc", true},
      {"sub//inner.txt", "inner", true},
      {"link_in", "abc", true},
      {work_ + "/notes.md", "only relative paths inside the working folder are read", false},
      {"/proc/self/environ", "only relative paths inside the working folder are read", false},
      {"../outside/secret.txt", "path leaves the working folder", false},
      {"sub/../../outside/secret.txt", "path leaves the working folder", false},
      {"link_out", "path leaves the working folder", false},
      {".ludra/runner.json", "hidden files are not read", false},
      {"sub/../.ludra/runner.json", "hidden files are not read", false},
      {"link_hidden", "hidden files are not read", false},
      {"runner.json", "the runner's own files are not read", false},
      {"link_config", "the runner's own files are not read", false},
      {"sub", "not a regular file", false},
      {"huge.bin", "file too large (over 10 MiB)", false},
      {"missing.md", "open missing.md: no such file or directory", false},
  };
  for (const auto& c : cases) {
    std::string got = Prompt({c.ref});
    std::string want = c.read
                           ? "Brief\n--- context: " + c.ref + " ---\n" + c.want
                           : "Brief\n--- context: " + c.ref + " (unavailable: " + c.want + ") ---";
    EXPECT_EQ(got, want) << c.ref;
    // No case may let any forbidden file's contents into the prompt.
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << c.ref;
  }
}

// A list that names one file thousands of times, or more files than the prompt holds, gives a
// prompt of bounded size: each file is read once and the whole stays within the budget.
TEST_F(PromptTest, RepeatedAndManyReferencesStayWithinTheBudget) {
  // 4001 references to one 195 KiB file, one of them spelled "./big.txt", give a single section
  // and no line for the repeats. A file already read counts once, however its path is written.
  const std::string big(195 * 1024, 'x');
  Write(work_ + "/big.txt", big);
  std::vector<std::string> repeated(4000, "big.txt");
  repeated.insert(repeated.begin() + 7, "./big.txt");
  std::string once = Prompt(repeated);
  EXPECT_EQ(once, "Brief\n--- context: big.txt ---\n" + big);

  // Six different files of 1 MiB: three fit, the others are unavailable.
  const std::string mib(size_t{1} << 20, 'y');
  std::vector<std::string> many;
  for (int i = 0; i < 6; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    Write(work_ + "/" + name, mib);
    many.push_back(name);
  }
  std::string bounded = Prompt(many);
  // Everything after the brief stays within kMaxContextBytes, headers included.
  EXPECT_LE(bounded.size(), std::string("Brief").size() + kMaxContextBytes);
  EXPECT_NE(bounded.find("--- context: f2.txt ---\n" + mib), std::string::npos);
  for (const char* name : {"f3.txt", "f5.txt"}) {
    EXPECT_NE(bounded.find(std::string("--- context: ") + name +
                           " (unavailable: the prompt's context files are limited to 4 MiB) ---"),
              std::string::npos)
        << name;
  }

  // More different references than are read: one line counts the rest.
  std::vector<std::string> names;
  // 4000 distinct missing files: missing-0 through missing-255 each get a section. The other 4000
  // − 256 = 3744 are counted in one closing line.
  for (int i = 0; i < 4000; ++i) names.push_back("missing-" + std::to_string(i));
  std::string counted = Prompt(names);
  EXPECT_NE(counted.find("--- context: missing-255 (unavailable"), std::string::npos);
  EXPECT_EQ(counted.find("--- context: missing-256 "), std::string::npos);
  EXPECT_TRUE(
      counted.ends_with("\n--- context: 3744 more references left out (at most 256 "
                        "files and 4 MiB are read) ---"))
      << counted.substr(counted.size() - 200);
}

TEST_F(PromptTest, RootAsWorkingFolderReadsNothing) {
  ContextFiles root{"/", {}};
  // With "/" as the working folder, every reference is refused with this reason, even a relative
  // one.
  EXPECT_EQ(buildPrompt(MakeTask("t", "", {}, {"etc/passwd"}, "B"), root),
            "B\n--- context: etc/passwd (unavailable: the working folder is the file-system "
            "root) ---");
}

// A runner against a fake coordinator and a fake Ollama server, with a fixed working folder.
fakes::ScriptedResponse Refuse(int status) {
  // A reply carrying only a status and an empty body, used to make the coordinator reject a
  // report.
  fakes::ScriptedResponse r;
  r.status = status;
  return r;
}

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  // Gives each runner the test's temporary folder as its working folder and starts it. On failure
  // it records the error and returns nullptr, so callers check the pointer before use.
  std::unique_ptr<Runner> Make(Config cfg, TaskHandlers handlers = {}) {
    RunnerOptions o = TestOptions();
    o.handlers = std::move(handlers);
    o.context_dir = dir_.path();
    auto r = NewRunner(std::move(cfg), std::move(o));
    EXPECT_TRUE(r) << r.error();
    if (!r) return nullptr;
    EXPECT_TRUE((*r)->Start({}));
    return std::move(*r);
  }
  // Points the runner at the fake coordinator and the fake Ollama server.
  Config Cfg() { return TestConfig(coord_.url(), ollama_.base_url()); }

  // The reports of a task: "complete:RESULT" or "fail:REASON", in order.
  std::vector<std::string> Reports(const std::string& id) {
    std::vector<std::string> out;
    for (auto& r : coord_.Requests("POST", "/tasks/" + id + "/")) {
      auto v = json::parse(r.body);
      if (r.path.ends_with("/complete"))
        out.push_back("complete:" + (*v)["resultRef"].get<std::string>());
      if (r.path.ends_with("/fail")) out.push_back("fail:" + (*v)["reason"].get<std::string>());
    }
    return out;
  }

  TempHome home_;
  TempDir dir_;
  FakeCoordinator coord_;
  FakeModelServer ollama_{ModelApi::ollama};
};

TEST_F(HandleTest, PlainTaskCompletesAndIsCharged) {
  ollama_.SetInstalled({"qwen"});
  ollama_.Reply(ModelReply::Text("the answer", 2000000, 1000000));
  auto r = Make(Cfg());
  ASSERT_TRUE(r);
  LogCapture logs;
  r->handle({}, MakeTask("t1", "draft"));
  EXPECT_EQ(Reports("t1"), std::vector<std::string>{"complete:the answer"});
  // Input costs 2,000,000 × 0.5 / 1,000,000 = 1 and output 1,000,000 × 1.5 / 1,000,000 = 1.5,
  // giving 2.5. At reference prices that is 2 × 3 + 1 × 15 = 21.
  auto ledger = coord_.Bodies("POST", "/ledger");
  ASSERT_EQ(ledger.size(), 1u);
  // 0.5 and 1.5 per million tokens; reference prices 3 and 15. ep-1 is the configured
  // endpoint, ep-2 the registration of the detected qwen that ran the task.
  EXPECT_EQ(ledger[0],
            R"({"id":0,"taskId":"t1","endpointId":"ep-2","stage":"draft","tokensIn":2000000,)"
            R"("tokensOut":1000000,"cost":2.5,"frontierEquivCost":21,"ts":0})");
  // The done line shows input→output token counts and the model that ran.
  EXPECT_TRUE(logs.has("task t1 done (2000000\u21921000000 tokens, model=qwen)")) << logs.all();
}

TEST_F(HandleTest, DetectedModelIsChosenAndChargedToItsEndpoint) {
  ollama_.SetInstalled({"qwen", "llama3"});
  ollama_.Reply(ModelReply::Text("ok", 1, 1));
  auto r = Make(Cfg());
  ASSERT_TRUE(r);
  // A "model=llama3" reference chooses the detected llama3. The ledger charges its endpoint, ep-3,
  // and the generate request names it.
  r->handle({}, MakeTask("t2", "", {}, {"model=llama3"}));
  EXPECT_EQ(Reports("t2"), std::vector<std::string>{"complete:ok"});
  auto ledger = coord_.Bodies("POST", "/ledger");
  ASSERT_EQ(ledger.size(), 1u);
  // ep-1 is the configured endpoint, ep-2 and ep-3 the detected qwen and llama3.
  EXPECT_NE(ledger[0].find(R"("endpointId":"ep-3")"), std::string::npos) << ledger[0];
  auto gen = ollama_.last();
  EXPECT_NE(gen.body.find(R"("model":"llama3")"), std::string::npos) << gen.body;
}

// Each case must end with exactly one report. A plain task with no LLM endpoint fails, as does
// each route whose section is missing. An execute task with no execute handler fails with "not
// supported". A throwing handler fails with "internal error: " plus the exception's message. A
// task with both execute type and gpu-render goes to the render handler.
TEST_F(HandleTest, EveryClaimedTaskEndsDoneOrFailed) {
  // The empty model URL leaves this runner with no LLM endpoint, so plain tasks cannot run.
  Config with_render = TestConfig(coord_.url(), "");
  with_render.render = RenderConfig{.ssh_host = "gpu1"};
  Config both = Cfg();
  both.render = RenderConfig{.ssh_host = "gpu1"};
  both.executor = ExecutorConfig{};
  TaskHandlers handlers;
  handlers.render = [](Runner& r, std::stop_token s, const records::Task& t) {
    (void)r.client().Complete(s, t.id, "rendered");
  };
  handlers.review = [](Runner&, std::stop_token, const records::Task&) {
    throw std::runtime_error("review blew up");
  };
  struct Case {
    std::string name;
    Config cfg;
    records::Task task;
    std::string want;
  } cases[] = {
      {"no endpoint", with_render, MakeTask("a"), "fail:no LLM endpoint configured on this runner"},
      {"review without executor", Cfg(), MakeTask("b", "review"),
       "fail:task requires an executor repo; this runner has none"},
      {"render without section", Cfg(), MakeTask("c", "", {"gpu-render"}),
       "fail:render task requires a render target; this runner has none"},
      {"image without section", Cfg(), MakeTask("d", "image"),
       "fail:image task requires a Stable Diffusion target; this runner has none"},
      {"execute without handler", both, MakeTask("e", "execute"),
       "fail:execute tasks are not supported by this runner build"},
      {"render beats execute", both, MakeTask("f", "execute", {"gpu-render"}), "complete:rendered"},
      {"handler throws", both, MakeTask("g", "review"), "fail:internal error: review blew up"},
  };
  for (auto& c : cases) {
    // A new runner per case, since the cases use different configs.
    auto r = Make(c.cfg, handlers);
    ASSERT_TRUE(r) << c.name;
    r->handle({}, c.task);
    EXPECT_EQ(Reports(c.task.id), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST_F(HandleTest, ModelFailureIsReported) {
  // A 500 from the model gives a fail report and a log line both prefixed "ollama: ", and no
  // ledger charge.
  ollama_.Reply(ModelReply::Raw(500, "model exploded"));
  auto r = Make(Cfg());
  ASSERT_TRUE(r);
  LogCapture logs;
  r->handle({}, MakeTask("t3"));
  auto reports = Reports("t3");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("fail:ollama: ")) << reports[0];
  EXPECT_TRUE(logs.has("task t3 failed: ollama: ")) << logs.all();
  EXPECT_EQ(coord_.Count("POST", "/ledger"), 0u);
}

TEST_F(HandleTest, LostCompletionWritesNoLedger) {
  ollama_.Reply(ModelReply::Text("fine", 5, 6));
  // Unlike the 409 case below, a 500 on completion means no ledger entry and no done line, only
  // the logged error.
  coord_.http().on("POST", "/tasks/t4/complete", Refuse(500));
  auto r = Make(Cfg());
  ASSERT_TRUE(r);
  LogCapture logs;
  r->handle({}, MakeTask("t4"));
  EXPECT_EQ(coord_.Count("POST", "/ledger"), 0u);
  EXPECT_TRUE(logs.has("report completion for t4: POST /tasks/t4/complete: unexpected status 500"))
      << logs.all();
  EXPECT_FALSE(logs.has("done")) << logs.all();
}

// A runner's results name the worker that ran the task; a 409 (the worker no longer holds it)
// drops the result, logged, and still charges the call that was made.
TEST_F(HandleTest, ReportsNameTheirWorkerAndAStaleOneIsDropped) {
  // Replies are consumed in order, "fine" for t7 and "stale" for t8. t8's 409 drops the result and
  // skips the done line but still charges the model call. reportFail also names worker w-1.
  ollama_.Reply(ModelReply::Text("fine", 5, 6));
  ollama_.Reply(ModelReply::Text("stale", 5, 6));
  coord_.http().on("POST", "/tasks/t8/complete", Refuse(409));
  auto r = Make(Cfg());
  ASSERT_TRUE(r);
  LogCapture logs;
  r->handle({}, MakeTask("t7"));
  r->handle({}, MakeTask("t8"));
  r->reportFail({}, "t9", "no way");
  EXPECT_EQ(coord_.Bodies("POST", "/tasks/t7/complete"),
            std::vector<std::string>{R"({"resultRef":"fine","worker":"w-1"})"});
  EXPECT_EQ(coord_.Bodies("POST", "/tasks/t9/fail"),
            std::vector<std::string>{R"({"reason":"no way","worker":"w-1"})"});
  auto ledger = coord_.Bodies("POST", "/ledger");
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_NE(ledger[0].find(R"("taskId":"t7")"), std::string::npos) << ledger[0];
  EXPECT_NE(ledger[1].find(R"("taskId":"t8")"), std::string::npos) << ledger[1];
  EXPECT_TRUE(
      logs.has("report completion for t8: POST /tasks/t8/complete: unexpected status 409 "
               "(dropped: the coordinator says the task is no longer this worker's)"))
      << logs.all();
  EXPECT_FALSE(logs.has("task t8 done")) << logs.all();
}

TEST_F(HandleTest, StoppedTaskIsStillReported) {
  ollama_.Reply(ModelReply::Text("never", 1, 1));
  auto r = Make(Cfg());
  ASSERT_TRUE(r);
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before handle starts, yet the task still gets exactly one fail report.
  // Its reason wraps the model step's error in parentheses.
  r->handle(stop.get_token(), MakeTask("t5"));
  auto reports = Reports("t5");
  ASSERT_EQ(reports.size(), 1u);
  // The reason says the runner was stopped, then what the cut-short step saw.
  EXPECT_TRUE(reports[0].starts_with("fail:runner stopped while working on it (ollama: "))
      << reports[0];
  EXPECT_TRUE(reports[0].ends_with(")")) << reports[0];
}

TEST_F(HandleTest, ContextFilesComeFromTheWorkingFolderOnly) {
  ASSERT_TRUE(fs::write_file(dir_.file("notes.md"), "abc", 0600));
  ollama_.Reply(ModelReply::Text("ok", 1, 1));
  auto r = Make(Cfg());
  ASSERT_TRUE(r);
  // The runner's config under the home folder is given as an absolute path, so it is refused. The
  // prompt actually sent to Ollama shows that refusal.
  r->handle({}, MakeTask("t6", "", {}, {"notes.md", home_.path() + "/.ludra/runner.json"}, "B"));
  auto v = json::parse(ollama_.last().body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["prompt"], "B\n--- context: notes.md ---\nabc\n--- context: " + home_.path() +
                                "/.ludra/runner.json (unavailable: only relative paths inside "
                                "the working folder are read) ---");
}

}  // namespace
}  // namespace ludra::runner

namespace ludra::runner {
namespace {

// A model server's usage counts are input: the runner's ledger report carries a negative count as
// 0 and an impossible one as unknown usage (0, logged), money computed from sane counts only; an
// error answer's usage is no spend at all.
TEST_F(HandleTest, ReportedUsageIsMadeSaneBeforeItIsCharged) {
  // qwen is detected as ep-2, which every ledger body here names.
  ollama_.SetInstalled({"qwen"});
  struct Case {
    std::string name;
    ModelReply reply;
    std::string ledger;  // the body posted to /ledger; "" when none is
  };
  const std::string usage_error =
      R"({"error":"overloaded","prompt_eval_count":1000000,"eval_count":1000000})";
  // The negative input count becomes 0 while the output count is kept, so cost is 1,000,000 × 1.5
  // / 1,000,000 = 1.5 and the reference cost is 15. An input of 100,000,001 or an output of 9e18
  // counts as impossible, which zeroes both counts and both costs, not only the bad one. A 503
  // answer with usage fields posts no ledger entry and fails the task.
  std::vector<Case> cases = {
      {"negative", ModelReply::Text("a", -5000000000000, 1000000),
       R"({"id":0,"taskId":"u0","endpointId":"ep-2","stage":"draft","tokensIn":0,)"
       R"("tokensOut":1000000,"cost":1.5,"frontierEquivCost":15,"ts":0})"},
      {"huge", ModelReply::Text("b", 100000001, 10),
       R"({"id":0,"taskId":"u1","endpointId":"ep-2","stage":"draft","tokensIn":0,)"
       R"("tokensOut":0,"cost":0,"frontierEquivCost":0,"ts":0})"},
      {"9e18", ModelReply::Text("c", 10, 9000000000000000000),
       R"({"id":0,"taskId":"u2","endpointId":"ep-2","stage":"draft","tokensIn":0,)"
       R"("tokensOut":0,"cost":0,"frontierEquivCost":0,"ts":0})"},
      {"error answer", ModelReply::Raw(503, usage_error), ""},
  };
  // One runner serves all cases. Ids u0 to u3 follow the case index, so each expected body's
  // taskId matches.
  auto r = Make(Cfg());
  ASSERT_TRUE(r);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ollama_.Reply(c.reply);
    // Ledger bodies pile up across cases, so each case compares against the count taken before it
    // runs.
    size_t before = coord_.Count("POST", "/ledger");
    std::string id = "u" + std::to_string(i);
    r->handle({}, MakeTask(id, "draft"));
    auto ledger = coord_.Bodies("POST", "/ledger");
    if (c.ledger.empty()) {
      EXPECT_EQ(ledger.size(), before);
      auto reports = Reports(id);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_TRUE(reports[0].starts_with("fail:")) << reports[0];
      continue;
    }
    ASSERT_EQ(ledger.size(), before + 1);
    EXPECT_EQ(ledger.back(), c.ledger);
  }
}

}  // namespace
}  // namespace ludra::runner
