/*
 * Tests that build a runner against the fixture's fake coordinator and fake Ollama server, drive
 * it through NewRunner, Start, PollOnce, handle or Run, and judge it by the requests the
 * coordinator recorded (their paths, order and bodies) and by captured log lines. Start has to
 * come before PollOnce, because the worker id it registers ("w-1" from the fake) appears in the
 * heartbeat and report paths. Routes set with http().on() override the fake's default answers, so
 * a test can make one route fail or hand back a chosen task list. Each test gets a fresh temporary
 * home, coordinator and model server from the fixture.
 */
#include "runner/runner.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "fakes/fake_models.h"
#include "runner/runner_fixture.h"

namespace ludra::runner {
namespace {

using fakes::FakeModelServer;
using fakes::ModelApi;
using fakes::ModelReply;
using fakes::ScriptedResponse;
using ludra::testing::TempHome;
using ludra::testing::WaitUntil;
using testing::FakeCoordinator;
using testing::LogCapture;
using testing::MakeTask;
using testing::TestConfig;
using testing::TestOptions;

// Builds a scripted reply for http().on() overrides. The body defaults to empty, so Status(503) is
// a bare status with a JSON content type.
ScriptedResponse Status(int status, std::string body = "") {
  ScriptedResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// Fixture whose members are built fresh for each test. Runners made with Make point at coord_ and
// ollama_, and any on-disk spool lives under home_.
class RunnerTest : public ::testing::Test {
 protected:
  // Initialises the network library before each test body. FakeCoordinator's constructor also
  // calls it, so calling it twice must be harmless.
  void SetUp() override { net::global_init(); }

  // A refused construction is recorded as a non-fatal failure with its error and gives nullptr.
  // Tests that call through the result right away therefore rely on construction succeeding.
  std::unique_ptr<Runner> Make(Config cfg, RunnerOptions o = TestOptions()) {
    auto r = NewRunner(std::move(cfg), std::move(o));
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }
  // One "ollama" endpoint for model "qwen" at the fake server, with a one-second poll and
  // self-update off.
  Config Cfg() { return TestConfig(coord_.url(), ollama_.base_url()); }

  TempHome home_;
  FakeCoordinator coord_;
  FakeModelServer ollama_{ModelApi::ollama};
};

// A runner needs an LLM endpoint or a render target. An image (sd) section alone is still refused,
// while a render host alone is accepted. An unknown provider fails with a "create provider: "
// prefix, and no request reaches the coordinator, so construction makes no HTTP calls.
TEST_F(RunnerTest, ConstructionRefusals) {
  Config empty = TestConfig(coord_.url(), "");
  auto none = NewRunner(empty, TestOptions());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "runner has no endpoints and no render target: nothing to do");

  Config image_only = empty;
  image_only.sd = SDConfig{.endpoint = "http://comfy"};
  EXPECT_FALSE(NewRunner(image_only, TestOptions()));

  Config render_only = empty;
  render_only.render = RenderConfig{.ssh_host = "gpu1"};
  EXPECT_TRUE(NewRunner(render_only, TestOptions()));

  Config bogus = Cfg();
  bogus.endpoints[0].provider = "bogus";
  auto refused = NewRunner(bogus, TestOptions());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("create provider: ")) << refused.error();
  EXPECT_EQ(coord_.http().count(), 0u);
}

// Builds a runner from the given capabilities and optional executor, render and sd sections, plus
// an optional image-model discovery hook, then reads effectiveCaps({}). In the cases: the executor
// appends can-execute and can-review unless "frontier" is configured, and that match is
// case-sensitive, so "Frontier" still gets both. Empty names and repeats are dropped with
// first-seen order kept. The sd section adds image-gen, and discovery adds its models after it, or
// nothing when it fails.
TEST_F(RunnerTest, EffectiveCaps) {
  auto caps_of = [&](std::vector<std::string> configured, bool executor, bool render, bool sd,
                     std::function<Result<std::vector<std::string>>()> discover = nullptr) {
    Config c = Cfg();
    c.capabilities = StrList(std::move(configured));
    if (executor) c.executor = ExecutorConfig{};
    if (render) c.render = RenderConfig{.ssh_host = "gpu1"};
    if (sd) c.sd = SDConfig{.endpoint = "http://comfy"};
    RunnerOptions o = TestOptions();
    if (discover) {
      // The runner passes a stop token and its SD config; the hook ignores both and returns the
      // scripted discovery result.
      o.image_model_caps = [discover](std::stop_token, const SDConfig&) { return discover(); };
    }
    StrList caps = Make(c, std::move(o))->effectiveCaps({});
    return std::vector<std::string>(caps.begin(), caps.end());
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(caps_of({"can-code"}, true, false, false),
            (V{"can-code", "can-execute", "can-review"}));
  EXPECT_EQ(caps_of({"frontier"}, true, false, false), V{"frontier"});
  EXPECT_EQ(caps_of({"Frontier"}, true, false, false),
            (V{"Frontier", "can-execute", "can-review"}));
  EXPECT_EQ(caps_of({"gpu-render"}, false, true, false), V{"gpu-render"});
  EXPECT_EQ(caps_of({"a", "", "b", "a"}, false, false, false), (V{"a", "b"}));
  EXPECT_EQ(caps_of({}, false, false, true,
                    [] { return Result<std::vector<std::string>>(fail(Errc::upstream, "down")); }),
            V{"image-gen"});
  EXPECT_EQ(caps_of({}, false, false, true,
                    [] { return Result<std::vector<std::string>>(V{"image-model:sdxl"}); }),
            (V{"image-gen", "image-model:sdxl"}));
}

// Cfg() already holds an ollama endpoint at u, so u shows up once even though two endpoints use
// it. The provider name matches case-insensitively ("OLLAMA"), and u + "/" is kept as a separate
// URL because the strings differ. The anthropic endpoint and the ollama one without a base URL are
// left out.
TEST_F(RunnerTest, LocalOllamaURLs) {
  Config c = Cfg();
  const std::string u = ollama_.base_url();
  c.endpoints.push_back(EndpointConfig{.provider = "OLLAMA", .base_url = u, .model = "llama3"});
  c.endpoints.push_back(EndpointConfig{.provider = "ollama", .base_url = u + "/", .model = "x"});
  c.endpoints.push_back(
      EndpointConfig{.provider = "anthropic", .base_url = "https://api", .model = "claude"});
  c.endpoints.push_back(EndpointConfig{.provider = "ollama", .base_url = "", .model = "y"});
  auto r = Make(c);
  EXPECT_EQ(r->localOllamaURLs(), (std::vector<std::string>{u, u + "/"}));
}

// The configured host is compared to the hostname option without regard to case ("lab-BOX" against
// "Lab-Box"). On a mismatch, Run fails before any request is made. That is checked on a separate
// coordinator so the first runner's requests don't count.
TEST_F(RunnerTest, HostBinding) {
  Config c = Cfg();
  // TestOptions reports the host name "Lab-Box".
  c.host = "lab-BOX";
  EXPECT_TRUE(Make(c)->Start({}));

  FakeCoordinator other;
  Config elsewhere = TestConfig(other.url(), ollama_.base_url());
  elsewhere.host = "gpu-7";
  auto st = Make(elsewhere)->Run({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "runner is bound to host \"gpu-7\" but is running on \"Lab-Box\" \u2014 refusing to "
            "start (run `ludra runner join` on gpu-7, or fix the config's host)");
  EXPECT_EQ(other.http().count(), 0u);
}

// Start registers the worker once, with the config name, the configured capabilities and a
// 24-hex-digit instance. It then registers one endpoint per configured entry plus one per
// installed model found on the Ollama server: qwen is registered again even though it is
// configured. The first endpoint id ("ep-1") becomes endpoint_id().
TEST_F(RunnerTest, StartRegistersWorkerEndpointsAndDetectedModels) {
  ollama_.SetInstalled({"qwen", "llama3"});
  Config c = Cfg();
  c.host = "lab-box";
  c.capabilities = StrList({"can-code"});
  c.endpoints.push_back(EndpointConfig{.provider = "anthropic",
                                       .base_url = "https://api.example",
                                       .model = "claude",
                                       .api_key = "sk"});
  LogCapture logs;
  auto r = Make(c);
  ASSERT_TRUE(r->Start({}));
  EXPECT_EQ(r->worker_id(), "w-1");
  EXPECT_EQ(r->endpoint_id(), "ep-1");
  auto registered = coord_.Bodies("POST", "/workers/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      registered[0],
      std::regex(R"(\{"name":"lab","capabilities":\["can-code"\],"instance":"[0-9a-f]{24}"\})")))
      << registered[0];
  auto eps = coord_.Bodies("POST", "/endpoints");
  ASSERT_EQ(eps.size(), 4u);  // two configured, two detected
  for (const auto& b : eps) {
    // Each endpoint body names the configured host as its machine, and the API key "sk" is never
    // sent.
    EXPECT_NE(b.find(R"("machine":"lab-box")"), std::string::npos) << b;
    EXPECT_EQ(b.find("sk"), std::string::npos) << b;
  }
  // Detected models come after the configured endpoints, in the order the server lists them, so
  // llama3 is last.
  EXPECT_NE(eps[3].find(R"("model":"llama3")"), std::string::npos) << eps[3];
  EXPECT_TRUE(logs.has("detected 2 model(s) on " + ollama_.base_url() + ": qwen, llama3"))
      << logs.all();

  FakeCoordinator quiet;
  Config no_detect = TestConfig(quiet.url(), ollama_.base_url());
  no_detect.auto_detect_models = false;
  // With detection off, only the configured endpoint is registered. With no host set, its machine
  // is the config name "lab", not the "Lab-Box" hostname option.
  ASSERT_TRUE(Make(no_detect)->Start({}));
  EXPECT_EQ(quiet.Count("POST", "/endpoints"), 1u);
  EXPECT_NE(quiet.Bodies("POST", "/endpoints")[0].find(R"("machine":"lab")"), std::string::npos);
}

// A model installed only on the second configured server is looked up there, and its provider is
// calibrated on that server. The loaded entry makes every probed context fit, so calibration
// climbs to 32768.
TEST_F(RunnerTest, ModelFoundOnASecondServerIsCalibratedThere) {
  FakeModelServer second{ModelApi::ollama};
  ollama_.SetInstalled({"qwen"});
  second.SetInstalled({"only2"});
  second.SetLoaded({{"only2", "only2", 1000, 1000}});  // every size fits on the second's card
  Config c = Cfg();
  c.endpoints.push_back(EndpointConfig{"ollama", second.base_url(), "other", "", 2, 0, 0, 0});
  RunnerOptions o = TestOptions();
  // An nvidia accelerator with 24 GiB and 8 GiB; the cpu accelerator from TestOptions would not
  // lead to these probes.
  o.accel = AccelInfo{"nvidia", 24ull << 30, 8ull << 30};
  auto r = Make(c, std::move(o));
  ASSERT_TRUE(r->Start({}));

  auto p = r->providerForModel("only2");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->settings().base_url, second.base_url());
  EXPECT_EQ((*p)->settings().num_ctx, 32768);
  // Calibration probes are the /api/generate requests that carry keep_alive. The lambda collects
  // the model each one names.
  auto probed = [](const FakeModelServer& server) {
    std::vector<std::string> models;
    for (const auto& q : server.requests()) {
      auto body = json::parse(q.body);
      if (q.path == "/api/generate" && body && body->contains("keep_alive")) {
        models.push_back((*body)["model"].get<std::string>());
      }
    }
    return models;
  };
  EXPECT_EQ(probed(second), std::vector<std::string>(4, "only2"));  // 4096 up to 32768
  EXPECT_EQ(probed(ollama_), std::vector<std::string>{"qwen"});     // the base model, at start
}

// A failed endpoint registration is only logged, with its error chain, and Start still succeeds
// with no endpoint id. A failed worker registration makes Run fail with the wrapped status.
TEST_F(RunnerTest, StartFailures) {
  coord_.http().on("POST", "/endpoints", Status(500));
  LogCapture logs;
  auto r = Make(Cfg());
  ASSERT_TRUE(r->Start({}));
  EXPECT_EQ(r->endpoint_id(), "");
  EXPECT_TRUE(
      logs.has("register endpoint ollama/qwen: register endpoint: POST /endpoints: "
               "unexpected status 500"))
      << logs.all();

  coord_.http().on("POST", "/workers/register", Status(500));
  auto st = Make(Cfg())->Run({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "register worker: POST /workers/register: unexpected status 500");
}

// What the coordinator still has this worker holding at start was left by an earlier run: it is
// failed so its pipeline moves on. Anything else an answer holds stays untouched.
TEST_F(RunnerTest, StartFailsTheTasksAnEarlierRunLeftClaimed) {
  // Encodes a task with the given status and assigned worker, as GET /tasks would list it.
  auto held = [](std::string id, std::string status, std::string worker) {
    records::Task t = MakeTask(std::move(id));
    t.status = std::move(status);
    t.assigned_worker = std::move(worker);
    return json::encode(t);
  };
  coord_.http().on(
      "GET", "/tasks",
      Status(200, "[" + held("t-held", "claimed", "w-1") + "," + held("t-other", "claimed", "w-2") +
                      "," + held("t-done", "done", "w-1") + "]"));
  LogCapture logs;
  auto r = Make(Cfg());
  ASSERT_TRUE(r->Start({}));
  auto asked = coord_.Requests("GET", "/tasks");
  ASSERT_EQ(asked.size(), 1u);
  // The query asks for claimed tasks of this worker, but the fake answer also holds another
  // worker's task and a done one. Only t-held is failed, because the runner applies the filter
  // itself.
  EXPECT_EQ(asked[0].target, "/tasks?status=claimed&worker=w-1");
  EXPECT_EQ(coord_.Count("POST", "/tasks/"), 1u);
  EXPECT_EQ(coord_.Bodies("POST", "/tasks/t-held/fail"),
            (std::vector<std::string>{
                R"({"reason":"runner restarted while working on it","worker":"w-1"})"}));
  EXPECT_TRUE(logs.has("task t-held failed: runner restarted while working on it")) << logs.all();

  // A coordinator that cannot say is logged; the runner starts all the same.
  coord_.http().on("GET", "/tasks", Status(500));
  // A failing task list is logged, and no further fail reports are sent.
  ASSERT_TRUE(Make(Cfg())->Start({}));
  EXPECT_TRUE(
      logs.has("list held tasks: GET /tasks?status=claimed&worker=w-1: unexpected "
               "status 500"))
      << logs.all();
  EXPECT_EQ(coord_.Count("POST", "/tasks/"), 1u);
}

// A result finished before a restart is kept in the spool: the next start delivers it before it
// fails the tasks an earlier run left unfinished, and a task whose result is still waiting (the
// coordinator busy) is not failed as restarted.
TEST_F(RunnerTest, StartDeliversSpooledResultsBeforeFailingHeldTasks) {
  // Encodes a task claimed by w-1, the id the fake coordinator hands out at registration.
  auto held = [](std::string id) {
    records::Task t = MakeTask(std::move(id));
    t.status = "claimed";
    t.assigned_worker = "w-1";
    return json::encode(t);
  };
  RunnerOptions o = TestOptions();
  // An on-disk spool under the test home, so a result outlives the runner that produced it.
  o.spool_dir = home_.file("spool");
  ollama_.Reply(ModelReply::Text("finished", 1, 2));
  // A 503 on completion keeps the result in the spool. No ledger entry is posted and "done" is not
  // logged.
  coord_.http().on("POST", "/tasks/t-held/complete", Status(503));
  LogCapture logs;
  // The temporary runner is destroyed at the end of this statement, which lets the next Make take
  // the same spool; a live holder would make NewRunner refuse it.
  Make(Cfg(), o)->handle({}, MakeTask("t-held"));
  EXPECT_EQ(coord_.Count("POST", "/ledger"), 0u);
  EXPECT_FALSE(logs.has("task t-held done")) << logs.all();

  // Still busy at the next start: the held task is left alone, the one without a result failed.
  coord_.http().on("GET", "/tasks", Status(200, "[" + held("t-held") + "," + held("t-lost") + "]"));
  {
    // This scope ends the runner, releasing the spool for the third start.
    auto r = Make(Cfg(), o);
    ASSERT_TRUE(r->Start({}));
    EXPECT_TRUE(r->reporter().HoldsResultFor("t-held"));
    // Failed, and waiting behind the busy coordinator's pause like every report.
    EXPECT_TRUE(r->reporter().HoldsResultFor("t-lost"));
    EXPECT_TRUE(logs.has("task t-lost failed: runner restarted while working on it"));
    EXPECT_FALSE(logs.has("task t-held failed")) << logs.all();
  }

  // Taken at the start after that, with its ledger entry, before the coordinator is asked what
  // this worker holds.
  coord_.http().on("POST", "/tasks/t-held/complete", Status(204));
  coord_.http().on("GET", "/tasks", Status(200, "[]"));
  // Requests recorded before this point are cut off, so the trace holds only this start's
  // requests.
  size_t start = coord_.Trace().size();
  ASSERT_TRUE(Make(Cfg(), o)->Start({}));
  auto trace = coord_.Trace();
  trace.erase(trace.begin(), trace.begin() + static_cast<long>(start));
  ASSERT_GE(trace.size(), 5u);
  // Spooled results are delivered first: the held completion and then its ledger entry. Next comes
  // t-lost's fail, spooled at the previous start, and only after that is the coordinator asked
  // what this worker holds. t-held is no longer held, so it is not failed.
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 5),
            (std::vector<std::string>{"POST /workers/register", "POST /tasks/t-held/complete",
                                      "POST /ledger", "POST /tasks/t-lost/fail", "GET /tasks"}));
  // The spooled body is sent as it was kept.
  EXPECT_EQ(coord_.Bodies("POST", "/tasks/t-held/complete").back(), R"({"resultRef":"finished"})");
  EXPECT_EQ(coord_.Count("POST", "/tasks/t-held/fail"), 0u);
  EXPECT_EQ(coord_.Count("POST", "/ledger"), 1u);
}

// One handled pass sends, in order: the claim, a "working" heartbeat, the completion, its ledger
// entry and an "idle" heartbeat. With the queue empty, the fake answers /next with 204 and the
// pass returns idle.
TEST_F(RunnerTest, PollClaimsHandlesAndReportsInOrder) {
  ollama_.Reply(ModelReply::Text("done it", 3, 4));
  coord_.Queue(MakeTask("t1"));
  auto r = Make(Cfg());
  ASSERT_TRUE(r->Start({}));
  size_t start = coord_.Trace().size();
  EXPECT_EQ(r->PollOnce({}), Pass::handled);
  EXPECT_EQ(r->PollOnce({}), Pass::idle);
  auto trace = coord_.Trace();
  trace.erase(trace.begin(), trace.begin() + static_cast<long>(start));
  EXPECT_EQ(trace, (std::vector<std::string>{"GET /next", "POST /workers/w-1/heartbeat",
                                             "POST /tasks/t1/complete", "POST /ledger",
                                             "POST /workers/w-1/heartbeat", "GET /next"}));
  auto beats = coord_.Bodies("POST", "/workers/w-1/heartbeat");
  EXPECT_EQ(beats, (std::vector<std::string>{R"({"status":"working"})", R"({"status":"idle"})"}));
  EXPECT_FALSE(r->busy());
}

// Each configuration file has a spool of its own beside it, so the headless runner and the worker
// app of one folder never share one; a second process on one configuration is refused.
TEST_F(RunnerTest, TwoRunnersInOneFolderKeepTwoSpools) {
  struct Case {
    std::string config;
    std::string spool;
  };
  // SpoolDirFor replaces a ".json" ending with ".spool" and otherwise appends ".spool". A file
  // named only ".json" keeps its name and gains ".spool". The shared spool is the "spool" folder
  // beside the config file.
  const Case cases[] = {
      {"/home/a/.ludra/runner.json", "/home/a/.ludra/runner.spool"},
      {"/home/a/.ludra/work.json", "/home/a/.ludra/work.spool"},
      {"/etc/ludra/lab", "/etc/ludra/lab.spool"},
      {"/etc/ludra/.json", "/etc/ludra/.json.spool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpoolDirFor(c.config), c.spool) << c.config;
    EXPECT_EQ(SharedSpoolDirFor(c.config), path::dir(c.config) + "/spool") << c.config;
  }

  auto options = [&](const std::string& config) {
    RunnerOptions o = TestOptions();
    o.spool_dir = SpoolDirFor(home_.file(config));
    o.shared_spool_dir = SharedSpoolDirFor(home_.file(config));
    return o;
  };
  auto headless = Make(Cfg(), options("runner.json"));
  auto app = Make(Cfg(), options("work.json"));
  ASSERT_TRUE(headless && app);
  EXPECT_NE(headless->reporter().spool_dir(), app->reporter().spool_dir());
  // The headless runner still holds runner.spool, so a second runner on the same config is
  // refused. The holder is this very process, which is why its pid is in the message.
  auto twice = NewRunner(Cfg(), options("runner.json"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "report spool " + home_.file("runner.spool") +
                                       " is in use: held by pid " + std::to_string(::getpid()));
}

// A runner is one instance across its restarts (kept in its spool folder), another folder is
// another instance, and a spool kept in memory is a new one each start.
TEST_F(RunnerTest, TheInstanceIsTheSpoolFoldersOwn) {
  const std::string a = home_.file("a.spool"), b = home_.file("b.spool");
  ASSERT_TRUE(fs::make_dirs(a, 0700) && fs::make_dirs(b, 0700));
  // The instance is 24 characters long, the same on each call for one folder and different for
  // another folder. An empty folder, meaning a spool kept in memory, gives a new instance each
  // call.
  const std::string first = RunnerInstance(a);
  EXPECT_EQ(first.size(), 24u);
  EXPECT_EQ(RunnerInstance(a), first);
  EXPECT_NE(RunnerInstance(b), first);
  EXPECT_NE(RunnerInstance(""), RunnerInstance(""));
}

// A spool that cannot be written pauses claims: a result kept in memory only would be lost with a
// stop. Once the spool takes files again, the result is written and claims resume; at a stop,
// what was never kept is logged whole.
TEST_F(RunnerTest, ASpoolOnAFullFileSystemPausesClaims) {
  const std::string mnt = home_.file("small");
  ASSERT_TRUE(fs::make_dirs(mnt, 0700));
  // Mounting needs privileges that a test sandbox may lack, so the test is skipped instead of
  // failed.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  // Detaches the mount when the test leaves, also when an ASSERT returns early.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  RunnerOptions o = TestOptions();
  o.spool_dir = mnt + "/runner.spool";
  ollama_.Reply(ModelReply::Text("worth keeping", 3, 4));
  // The coordinator refuses the completion, so the result has to be kept in the spool, which is
  // now full.
  coord_.http().on("POST", "/tasks/t1/complete", Status(503));
  coord_.Queue(MakeTask("t1"));
  auto r = Make(Cfg(), o);
  ASSERT_TRUE(r->Start({}));
  // Fill what is left of it.
  {
    std::string block(4096, 'f');
    FILE* f = std::fopen((mnt + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Writes 4 KiB blocks until a write or a flush fails, leaving the tmpfs with no free space.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  // Created after Start, so only the logs from the polls below are counted.
  LogCapture logs;
  EXPECT_EQ(r->PollOnce({}), Pass::handled);
  EXPECT_TRUE(logs.has("report completion for t1: report spool: ")) << logs.all();
  EXPECT_TRUE(logs.has("(not kept on disk; held in memory until the spool can be written)"))
      << logs.all();
  // Paused passes make no claim request. The pause is logged once, not once per pass.
  const size_t claims = coord_.Count("GET", "/next");
  EXPECT_EQ(r->PollOnce({}), Pass::paused);
  EXPECT_EQ(r->PollOnce({}), Pass::paused);
  EXPECT_EQ(coord_.Count("GET", "/next"), claims);
  EXPECT_EQ(logs.count("pausing claims until the report spool can be written"), 1) << logs.all();

  // What never reached disk is logged with its whole body, so a stop does not lose it silently.
  r->reporter().LogUnkept();
  EXPECT_TRUE(logs.has(R"(report completion for t1: lost: neither delivered nor kept on disk; )"
                       R"(its body: {"resultRef":"worth keeping","worker":"w-1"})"))
      << logs.all();

  // Freeing space lets the next pass write the held result, resume claims and make one claim. The
  // queue is empty, so the pass is idle.
  ASSERT_EQ(::unlink((mnt + "/filler").c_str()), 0);
  EXPECT_EQ(r->PollOnce({}), Pass::idle);
  EXPECT_TRUE(logs.has("report spool can be written again \u2014 resuming claims")) << logs.all();
  EXPECT_EQ(coord_.Count("GET", "/next"), claims + 1);
  EXPECT_TRUE(r->reporter().HoldsResultFor("t1"));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(mnt + "/runner.spool")) {
    files += e.path().extension() == ".json";
  }
  // Counts only ".json" files, so other files the spool folder may hold don't count.
  EXPECT_EQ(files, 2u);  // t1's result and ledger entry, now on disk
}

TEST_F(RunnerTest, LostWorkerKeepsPolling) {
  // Every claim is answered 404, as for a worker the coordinator no longer knows.
  coord_.http().on("GET", "/next", Status(404, "unknown worker"));
  auto r = Make(Cfg());
  ASSERT_TRUE(r->Start({}));
  LogCapture logs;
  // Each failed claim is logged and the pass returns claim_failed. The runner does not register
  // again.
  EXPECT_EQ(r->PollOnce({}), Pass::claim_failed);
  EXPECT_EQ(r->PollOnce({}), Pass::claim_failed);
  EXPECT_EQ(logs.count("claim next: next: unexpected status 404"), 2);
  EXPECT_EQ(coord_.Count("POST", "/workers/register"), 1u);
}

// While the fake server's /api/tags fails, each pass returns paused without claiming and sends a
// "paused" heartbeat. On entering the pause, it marks every registered endpoint unavailable once
// and logs once.
TEST_F(RunnerTest, HealthGatePausesAndResumesClaims) {
  ollama_.SetInstalled({"qwen"});
  auto r = Make(Cfg());
  ASSERT_TRUE(r->Start({}));  // ep-1 configured, ep-2 the detected qwen
  ollama_.http().on("GET", "/api/tags", Status(503));
  LogCapture logs;

  // Both passes are paused, but the endpoints are marked unavailable only on the first.
  EXPECT_EQ(r->PollOnce({}), Pass::paused);
  EXPECT_EQ(r->PollOnce({}), Pass::paused);
  EXPECT_EQ(coord_.Count("GET", "/next"), 0u);
  EXPECT_EQ(logs.count("local LLM backend unreachable \u2014 pausing claims, marking endpoints "
                       "unavailable"),
            1);
  EXPECT_EQ(coord_.Bodies("POST", "/workers/w-1/heartbeat"),
            (std::vector<std::string>{R"({"status":"paused"})", R"({"status":"paused"})"}));
  auto off = coord_.Requests("POST", "/endpoints/");
  ASSERT_EQ(off.size(), 2u);  // once on entry, for both ids
  for (const auto& q : off) EXPECT_EQ(q.body, R"({"available":false})");
  EXPECT_EQ(off[0].path, "/endpoints/ep-1/available");
  EXPECT_EQ(off[1].path, "/endpoints/ep-2/available");

  coord_.Queue(MakeTask("t9"));
  ollama_.Reply(ModelReply::Text("back", 1, 1));
  ollama_.http().on("GET", "/api/tags", Status(200, R"({"models":[{"name":"qwen"}]})"));
  // When /api/tags answers again, the same pass marks both endpoints available and then claims, so
  // the queued task is handled without an extra idle pass.
  EXPECT_EQ(r->PollOnce({}), Pass::handled);  // the recovering pass claims at once
  EXPECT_EQ(r->PollOnce({}), Pass::idle);
  EXPECT_EQ(logs.count("local LLM backend recovered \u2014 resuming claims, marking endpoints "
                       "available"),
            1);
  auto on = coord_.Requests("POST", "/endpoints/");
  ASSERT_EQ(on.size(), 4u);
  EXPECT_EQ(on[2].body, R"({"available":true})");
  EXPECT_EQ(on[3].body, R"({"available":true})");
  EXPECT_EQ(coord_.Count("POST", "/tasks/t9/complete"), 1u);
}

// With no local Ollama endpoint there is nothing to probe, so the backend counts as healthy and
// the pass is idle, not paused.
TEST_F(RunnerTest, RunnerWithoutLocalServerIsNeverPaused) {
  Config c = TestConfig(coord_.url(), "");
  c.render = RenderConfig{.ssh_host = "gpu1"};
  auto r = Make(c);
  ASSERT_TRUE(r->Start({}));
  EXPECT_TRUE(r->inferenceBackendHealthy({}));
  EXPECT_EQ(r->PollOnce({}), Pass::idle);
}

// Run registers the worker, heartbeats every second and polls until the stop token fires, then
// returns success. Its first heartbeat reports idle, and it claims at least once.
TEST_F(RunnerTest, RunHeartbeatsUntilStopped) {
  Config c = Cfg();
  c.heartbeat_interval_sec = 1;
  auto r = Make(c);
  std::stop_source stop;
  Result<void> result;
  std::thread run([&] { result = r->Run(stop.get_token()); });
  EXPECT_TRUE(WaitUntil([&] { return coord_.Count("POST", "/workers/w-1/heartbeat") >= 1; },
                        std::chrono::minutes(2)));
  stop.request_stop();
  run.join();
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(coord_.Bodies("POST", "/workers/w-1/heartbeat")[0], R"({"status":"idle"})");
  EXPECT_GE(coord_.Count("GET", "/next"), 1u);
}

}  // namespace
}  // namespace ludra::runner
