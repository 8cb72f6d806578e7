/*
 * Tests that GpuArbiter, when the GPU is shared, frees ComfyUI memory before inference tasks and
 * unloads every model listed by each endpoint named "ollama" before image tasks. Render tasks, and
 * settings without a shared GPU, get no request at all. A fixture scripts two fake HTTP servers,
 * captures log lines and builds settings pointing at them. Each test calls arbitrateGPU and then
 * checks request counts, request contents and logged lines. Failures on either server are only
 * logged, so arbitrateGPU returns normally in every case shown.
 */
#include "runner/gpu_arbiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "fakes/fake_http.h"
#include "net/http_client.h"

namespace ludra::runner {
namespace {

// Builds a JSON reply with the given status, 200 unless told otherwise, for scripting a fake
// server.
fakes::ScriptedResponse json_reply(std::string body, int status = 200) {
  fakes::ScriptedResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// Every task gets the same id; only its type and required capabilities decide which server
// arbitrateGPU contacts.
records::Task task(std::string type, std::vector<std::string> caps = {}) {
  records::Task t;
  t.id = "0123456789abcdef";
  t.type = std::move(type);
  t.required_caps = records::StrList(std::move(caps));
  return t;
}

// A ComfyUI server and an Ollama server with two models loaded; log lines captured.
class GpuArbiterTest : public testing::Test {
 protected:
  void SetUp() override {
    net::global_init();
    log::set_output_for_test([this](std::string_view l) { logged_.emplace_back(l); });
    comfy_.on("POST", "/free", json_reply("{}"));
    // Three entries are listed, one with an empty name; the tests expect unloads for qwen:7b and
    // llama3:8b only, so a nameless entry is skipped.
    ollama_.on("GET", "/api/ps",
               json_reply(R"({"models":[{"name":"qwen:7b","size":1},{"name":""},)"
                          R"({"name":"llama3:8b","model":"llama3:8b"}]})"));
    ollama_.on("POST", "/api/generate", json_reply("{}"));
  }
  // Clears the log hook so later output never reaches logged_ after this fixture is gone.
  void TearDown() override { log::set_output_for_test({}); }

  GpuSettings shared() const {
    // Shared GPU on, ComfyUI at comfy_'s root, and a single endpoint named "ollama" at ollama_'s
    // root.
    return GpuSettings{true, comfy_.url("/"), {{"ollama", ollama_.url("/")}}};
  }

  // Log lines without their date and time.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& l : logged_) {
      // Lines of 20 characters or fewer are kept whole, since they are too short to hold the
      // prefix.
      std::string s = l.size() > 20 ? l.substr(20) : l;
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> logged_;
  fakes::FakeHttp comfy_;
  fakes::FakeHttp ollama_;
  // Ours rather than the process-wide one: it goes before the fakes, closing its kept-alive
  // connections, so a fake stops without waiting for them to time out.
  net::HttpClient client_{std::chrono::seconds(60)};
};

// The fakes count requests across all cases, so each case compares the growth since the previous
// one. Three Ollama requests are one GET /api/ps plus one unload POST for each of the two named
// models. Only the exact type "image" or the capability "image-gen" makes an image task.
// "gpu-render" wins even over type "image", and "Image" is matched as a plain inference task.
TEST_F(GpuArbiterTest, TaskKinds) {
  const std::string comfy_freed = "gpu: freed ComfyUI VRAM for inference";
  const std::vector<std::string> ollama_unloaded = {
      "gpu: unloaded ollama model qwen:7b for image gen",
      "gpu: unloaded ollama model llama3:8b for image gen"};
  struct Case {
    std::string name;
    records::Task task;
    size_t comfy_posts;
    size_t ollama_requests;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"review frees ComfyUI", task("review"), 1, 0, {comfy_freed}},
      {"draft needing image-gen unloads Ollama", task("draft", {"image-gen"}), 0, 3,
       ollama_unloaded},
      {"image task unloads Ollama", task("image"), 0, 3, ollama_unloaded},
      {"an image-model word alone is not an image task",
       task("draft", {"image-model:sdxl"}),
       1,
       0,
       {comfy_freed}},
      {"render leaves both alone", task("render"), 0, 0, {}},
      {"gpu-render leaves both alone", task("image", {"gpu-render"}), 0, 0, {}},
      {"type matched exactly", task("Image"), 1, 0, {comfy_freed}},
  };
  size_t comfy_seen = 0, ollama_seen = 0;
  for (const Case& c : cases) {
    logged_.clear();
    // A fresh arbiter per case, so nothing but the fakes' counters carries over between cases.
    GpuArbiter(shared(), client_).arbitrateGPU({}, c.task);
    EXPECT_EQ(comfy_.count() - comfy_seen, c.comfy_posts) << c.name;
    EXPECT_EQ(ollama_.count() - ollama_seen, c.ollama_requests) << c.name;
    EXPECT_EQ(lines(), c.log) << c.name;
    comfy_seen = comfy_.count();
    ollama_seen = ollama_.count();
  }
}

// Checks the exact wire format. ComfyUI gets a JSON POST to /free asking to free memory and unload
// models. Ollama gets its list of loaded models first, then one POST /api/generate per model in
// listing order, each with keep_alive 0.
TEST_F(GpuArbiterTest, RequestsOnTheWire) {
  GpuArbiter arbiter(shared(), client_);
  arbiter.arbitrateGPU({}, task("review"));
  fakes::RecordedRequest free = comfy_.last();
  EXPECT_EQ(free.method, "POST");
  EXPECT_EQ(free.target, "/free");
  EXPECT_EQ(free.header("Content-Type"), "application/json");
  EXPECT_EQ(free.body, R"({"free_memory":true,"unload_models":true})");

  arbiter.arbitrateGPU({}, task("image"));
  // The review call sent nothing to Ollama, so these three requests all come from the image call.
  auto reqs = ollama_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/ps");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/generate");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"keep_alive":0,"model":"qwen:7b"})");
  EXPECT_EQ(reqs[2].body, R"({"keep_alive":0,"model":"llama3:8b"})");
}

TEST_F(GpuArbiterTest, NotSharedSendsNothing) {
  GpuSettings s = shared();
  // With shared_gpu off, no task kind produces a request or a log line.
  s.shared_gpu = false;
  for (const auto& t : {task("review"), task("image"), task("render")}) {
    GpuArbiter(s, client_).arbitrateGPU({}, t);
  }
  EXPECT_EQ(comfy_.count(), 0u);
  EXPECT_EQ(ollama_.count(), 0u);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(GpuArbiterTest, OnlyLowerCaseOllamaEndpointsAreUnloaded) {
  fakes::FakeHttp other;
  GpuSettings s = shared();
  // "Ollama" and "openai" differ from "ollama" and are skipped, as is the entry with an empty URL.
  // The same server is reached with and without a trailing slash on the URL.
  s.endpoints = {{"Ollama", other.url()},
                 {"openai", other.url()},
                 {"ollama", ""},
                 {"ollama", ollama_.url()},
                 {"ollama", ollama_.url("/")}};
  GpuArbiter(s, client_).arbitrateGPU({}, task("image"));
  EXPECT_EQ(other.count(), 0u);
  // Two endpoints on one server ask it twice; the fake still lists both models the second time.
  EXPECT_EQ(ollama_.count(), 6u);
}

// The first case shows that an HTTP error from ComfyUI is logged with its status. The second shows
// that one failed unload does not stop the next. The third shows that a connection failure is
// logged with the method and full URL.
TEST_F(GpuArbiterTest, FailuresAreLoggedAndTheTaskGoesOn) {
  fakes::FakeHttp broken_comfy;
  fakes::FakeHttp picky;
  net::HttpClient client;  // closed before the fakes above stop
  broken_comfy.on("POST", "/free", json_reply("boom", 500));
  GpuSettings s = shared();
  s.sd_endpoint = broken_comfy.url();
  GpuArbiter(s, client).arbitrateGPU({}, task("review"));
  EXPECT_EQ(lines(), std::vector<std::string>{"gpu: free ComfyUI VRAM: status 500"});

  logged_.clear();
  picky.on("GET", "/api/ps", json_reply(R"({"models":[{"name":"a"},{"name":"b"}]})"));
  // Answers 404 only to the unload request naming model "a", so "b" still unloads and is logged as
  // done.
  picky.otherwise([](const fakes::RecordedRequest& r) {
    return json_reply("{}", r.body.find("\"a\"") != std::string::npos ? 404 : 200);
  });
  s.endpoints = {{"ollama", picky.url()}};
  GpuArbiter(s, client).arbitrateGPU({}, task("image"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"gpu: unload ollama a: status 404",
                                               "gpu: unloaded ollama model b for image gen"}));

  logged_.clear();
  GpuSettings gone = shared();
  // An endpoint the test expects to refuse the connection, so the error comes from the client and
  // not from a status.
  gone.sd_endpoint = "http://127.0.0.1:1";
  GpuArbiter(gone, client_).arbitrateGPU({}, task("review"));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("gpu: free ComfyUI VRAM: Post \"http://127.0.0.1:1/free\": "))
      << lines()[0];
}

TEST_F(GpuArbiterTest, NothingLoadedOrNoComfyEndpoint) {
  struct Case {
    std::string name;
    fakes::ScriptedResponse ps;
  };
  const std::vector<Case> cases = {
      {"no models", json_reply(R"({"models":[]})")},
      {"null models", json_reply(R"({"models":null})")},
      {"not JSON", json_reply("<html>", 500)},
      {"wrong type", json_reply(R"({"models":[{"name":7}]})")},
  };
  // The count of two includes the first /api/ps, which comes from the direct ollamaLoaded call.
  // Each reply shape must give an empty model list: an empty array, null, a non-JSON 500, and a
  // name that is not a string.
  for (const Case& c : cases) {
    fakes::FakeHttp idle;
    // Declared after idle, so the client closes its connections before idle stops.
    net::HttpClient client;
    idle.on("GET", "/api/ps", c.ps);
    EXPECT_TRUE(ollamaLoaded(client, {}, idle.url()).empty()) << c.name;
    GpuSettings s = shared();
    s.endpoints = {{"ollama", idle.url()}};
    GpuArbiter(s, client).arbitrateGPU({}, task("image"));
    EXPECT_EQ(idle.count(), 2u) << c.name;  // the two /api/ps questions, no unload
  }
  EXPECT_TRUE(ollamaLoaded(client_, {}, "http://127.0.0.1:1").empty());
  // A default GpuClient uses the same 60-second timeout as client_.
  EXPECT_EQ(GpuClient().timeout(), std::chrono::seconds(60));

  GpuSettings no_comfy = shared();
  // An empty ComfyUI endpoint means a review task contacts nothing and logs nothing.
  no_comfy.sd_endpoint = "";
  GpuArbiter(no_comfy, client_).arbitrateGPU({}, task("review"));
  EXPECT_EQ(comfy_.count(), 0u);
  EXPECT_TRUE(logged_.empty());
}

}  // namespace
}  // namespace ludra::runner
