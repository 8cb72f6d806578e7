// Image tasks: model slugs, sizes and parameters, the node graph, the ComfyUI client against a
// recording fake server, and whole tasks through the runner's handler.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_comfy.h"
#include "runner/comfy.h"
#include "runner/image_task.h"
#include "runner/runner.h"
#include "runner/runner_fixture.h"

namespace ludra::runner {
namespace {

using testing::FakeCoordinator;
using testing::LogCapture;
using testing::MakeTask;
using Strings = std::vector<std::string>;

// Wait settings handed to every handleImageWith call below.
constexpr ComfyWait kFast{std::chrono::milliseconds(10), std::chrono::seconds(20)};

// Builds task t-1 of kind image that needs the image-gen capability; the brief is the prompt and
// the first ref carries the JSON parameters.
records::Task ImageTask(std::string brief, Strings refs = {}) {
  return MakeTask("t-1", "image", {"image-gen"}, std::move(refs), std::move(brief));
}

// Slugs are lowercase, and each run of characters other than ASCII letters and digits becomes one
// hyphen, with hyphens trimmed from both ends. So "  SDXL  base 1.0 " gives "sdxl-base-1-0" and
// "---" gives nothing. In the last name the accented letter, the space and the umlauted letter
// merge into a single hyphen.
TEST(ImageModelSlugTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"Flux1-Schnell_FP8.safetensors", "flux1-schnell-fp8-safetensors"},
      {"  SDXL  base 1.0 ", "sdxl-base-1-0"},
      {"---", ""},
      {"_x__y_", "x-y"},
      {"caf\u00e9 \u00dcber", "caf-ber"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ImageModelSlug(name), want) << name;
}

// parseSize trims spaces and splits on an x of either case. A missing side or text that is not a
// number gives {0, 0}. Signs pass through, so "+5x-3" gives {5, -3}; refusing a side that is not
// positive is left to parseImageParams, as its height of -4 case shows.
TEST(ImageParamsTest, SizeTexts) {
  const std::pair<std::string, std::pair<int64_t, int64_t>> cases[] = {
      {"1024X768", {1024, 768}}, {" 640 x 480 ", {640, 480}}, {"1024x", {0, 0}}, {"x768", {0, 0}},
      {"abc", {0, 0}},           {"+5x-3", {5, -3}},          {"", {0, 0}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseSize(text), want) << text;
}

TEST(ImageParamsTest, DefaultsAndTaskParameters) {
  struct Case {
    SDConfig section;
    Strings refs;
    int64_t width, height, steps, seed;  // seed 0: any random non-negative one
    std::string model;
  };
  // Traces: the section size 768x512 is used when params give none. "1024x" is half a size and
  // falls back whole to 1024x1024. A params width of 640 alone keeps the default height of 1024.
  // With no steps anywhere, 4 is used. A negative seed is kept as given. A blank first ref means
  // no params, so the width and seed in the second ref are never read. An unknown key is ignored,
  // and a height of -4 falls back to 1024.
  const Case cases[] = {
      {{"", "m", 0, "768x512", false}, {"{}"}, 768, 512, 4, 0, "m"},
      {{"", "m", 0, "", false}, {R"({"width":640})"}, 640, 1024, 4, 0, "m"},
      {{"", "m", 8, "1024x", false}, {}, 1024, 1024, 8, 0, "m"},
      {{"", "m", 0, "", false}, {R"({"seed":-5,"steps":9,"model":"x"})"}, 1024, 1024, 9, -5, "x"},
      {{"", "m", 6, "", false}, {"  ", R"({"width":1,"seed":3})"}, 1024, 1024, 6, 0, "m"},
      {{"", "m", 0, "", false},
       {R"({"negative":"blur","Unknown":1,"height":-4})"},
       1024,
       1024,
       4,
       0,
       "m"},
  };
  // A zero expected seed means none was given, so only a positive drawn seed is required.
  for (const Case& c : cases) {
    auto p = parseImageParams(ImageTask("cat", c.refs), c.section);
    ASSERT_TRUE(p) << ::testing::PrintToString(c.refs) << ": " << p.error();
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->height, c.height);
    EXPECT_EQ(p->steps, c.steps);
    EXPECT_EQ(p->model, c.model);
    if (c.seed != 0) {
      EXPECT_EQ(p->seed, c.seed);
    } else {
      EXPECT_GT(p->seed, 0);
    }
  }
  // The negative prompt is not among the Case fields, so it is checked on its own.
  auto neg =
      parseImageParams(ImageTask("cat", {R"({"negative":"blur"})"}), {"", "m", 0, "", false});
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->negative, "blur");

  // A ref that is not JSON fails the task rather than being skipped.
  auto not_json = parseImageParams(ImageTask("cat", {"file:abc"}), {"", "m", 0, "", false});
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message.starts_with("image: parse params: ")) << not_json.error();
  // SDConfig{} has no default model and the params name none, so the error points at both places a
  // model can come from.
  auto no_model = parseImageParams(ImageTask("cat", {"{}"}), SDConfig{});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().message,
            "image: no model configured (set sd.defaultModel or params.model)");
}

// ImageParams are negative, width, height, steps, seed and model. The workflow has seven nodes
// keyed by string ids, and links are [node id, output index] pairs. The checkpoint loader "4"
// feeds clip from output 1 and vae from output 2, and the empty latent "5" feeds the sampler. The
// quoted prompt survives JSON encoding unchanged.
TEST(ImageGraphTest, NodesAndLinks) {
  ImageParams p{"", 768, 512, 4, 42, "m.safetensors"};
  auto g = nlohmann::json::parse(buildFluxWorkflow("a \"cat\"", p));
  EXPECT_EQ(g.size(), 7u);
  EXPECT_EQ(g["4"]["inputs"]["ckpt_name"], "m.safetensors");
  EXPECT_EQ(g["6"]["inputs"]["text"], "a \"cat\"");
  EXPECT_EQ(g["6"]["inputs"]["clip"], nlohmann::json::parse(R"(["4",1])"));
  EXPECT_EQ(g["7"]["inputs"]["text"], "");
  EXPECT_EQ(g["5"]["inputs"],
            nlohmann::json::parse(R"({"width":768,"height":512,"batch_size":1})"));
  // cfg 1.0, euler and simple come from buildFluxWorkflow itself; none of them is among the
  // parameters passed in.
  auto ks = g["3"];
  EXPECT_EQ(ks["class_type"], "KSampler");
  EXPECT_EQ(ks["inputs"]["seed"], 42);
  EXPECT_EQ(ks["inputs"]["steps"], 4);
  EXPECT_EQ(ks["inputs"]["cfg"], 1.0);
  EXPECT_EQ(ks["inputs"]["sampler_name"], "euler");
  EXPECT_EQ(ks["inputs"]["scheduler"], "simple");
  EXPECT_EQ(ks["inputs"]["latent_image"], nlohmann::json::parse(R"(["5",0])"));
  EXPECT_EQ(g["8"]["inputs"]["vae"], nlohmann::json::parse(R"(["4",2])"));
  EXPECT_EQ(g["9"]["inputs"]["filename_prefix"], "ludra");
  EXPECT_EQ(g["9"]["class_type"], "SaveImage");
}

// The trailing "//" on the base URL still yields the target /object_info/CheckpointLoaderSimple.
// The names come back exactly as installed. imageModelCaps slugs them and drops "---", whose slug
// is empty.
TEST(ComfyClientTest, CheckpointsAndCapabilities) {
  fakes::FakeComfy comfy;
  comfy.SetCheckpoints({"Flux1-Schnell_FP8.safetensors", "---"});
  const net::HttpClient hc(std::chrono::seconds(60));
  auto names = comfyCheckpoints(hc, {}, comfy.base_url() + "//");
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (Strings{"Flux1-Schnell_FP8.safetensors", "---"}));
  EXPECT_EQ(imageModelCaps(hc, {}, comfy.base_url()),
            (Strings{"image-model:flux1-schnell-fp8-safetensors"}));
  EXPECT_EQ(comfy.http().requests()[0].target, "/object_info/CheckpointLoaderSimple");
}

// Each body lacks or misshapes ckpt_name under input.required, and each shape fails with its own
// message.
TEST(ComfyClientTest, MalformedCatalogues) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "comfyui: object_info: no CheckpointLoaderSimple"},
      {R"({"CheckpointLoaderSimple":{"input":{"required":{}}}})",
       "comfyui: object_info: no ckpt_name"},
      {R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[]}}}})",
       "comfyui: object_info: malformed ckpt_name"},
      {R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":"x"}}}})",
       "comfyui: object_info: malformed ckpt_name"},
  };
  for (const auto& [body, want] : cases) {
    fakes::FakeHttp http;
    fakes::ScriptedResponse s;
    s.content_type = "application/json";
    s.body = body;
    http.on("GET", "/object_info/CheckpointLoaderSimple", s);
    const net::HttpClient hc(std::chrono::seconds(60));
    auto got = comfyCheckpoints(hc, {}, http.url());
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().message, want);
  }
  // The first element of ckpt_name must decode as a list of strings. [1,2] holds numbers, so the
  // decoder's error is passed on behind a prefix.
  fakes::FakeHttp http;
  fakes::FakeHttp down;
  const net::HttpClient hc(std::chrono::seconds(60));
  fakes::ScriptedResponse list;
  list.content_type = "application/json";
  list.body = R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[[1,2]]}}}})";
  http.on("GET", "/object_info/CheckpointLoaderSimple", list);
  auto bad_list = comfyCheckpoints(hc, {}, http.url());
  ASSERT_FALSE(bad_list);
  EXPECT_TRUE(bad_list.error().message.starts_with("comfyui: object_info: decode ckpt_name list: "))
      << bad_list.error();

  // Discovery is not fatal: a status 500 is logged with the endpoint, and imageModelCaps returns
  // no capabilities, so only image-gen is advertised.
  fakes::ScriptedResponse err;
  err.status = 500;
  down.on("GET", "/object_info/CheckpointLoaderSimple", err);
  LogCapture log;
  EXPECT_TRUE(imageModelCaps(hc, {}, down.url()).empty());
  EXPECT_TRUE(log.has("image-model discovery on " + down.url() +
                      " failed: comfyui: object_info: status 500 (advertising image-gen only)"))
      << log.all();
}

// The page is 10015 bytes: two spaces, "<html>", 10000 bytes and "</html>". The error drops the
// leading spaces and keeps 4094 bytes, from index 2 through 4095.
TEST(ComfyClientTest, QueueRefusalKeepsTheStartOfTheAnswer) {
  fakes::FakeComfy comfy;
  std::string page = "  <html>" + std::string(10000, 'e') + "</html>";
  comfy.RefuseQueue(400, page);
  const net::HttpClient hc(std::chrono::seconds(60));
  auto got = comfyQueue(hc, {}, comfy.base_url(), "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "comfyui: queue prompt: status 400: " + page.substr(2, 4094));
}

// SetUp scripts the coordinator's answer to POST /files as file f1 named n.png; the completion
// text later quotes both.
class ImageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::ScriptedResponse stored;
    stored.content_type = "application/json";
    stored.body = R"({"id":"f1","taskId":"t-1","name":"n.png","sha256":"","size":3,)"
                  R"("mode":"inline","src":"","kind":"output","created":0})";
    coord_.http().on("POST", "/files", stored);
  }
  // Points the SD section at the fake ComfyUI with default model m. Capability discovery goes
  // through imageModelCaps with the fixture's own client.
  std::unique_ptr<Runner> MakeRunner() {
    Config cfg = testing::TestConfig(coord_.url(), "");
    cfg.render = RenderConfig{};  // a runner needs endpoints or a render section
    cfg.sd = SDConfig{comfy_.base_url(), "m", 0, "", false};
    RunnerOptions o = testing::TestOptions();
    o.image_model_caps = [this](std::stop_token stop, const SDConfig& sd) {
      return Result<Strings>(imageModelCaps(hc_, stop, sd.endpoint));
    };
    auto r = NewRunner(std::move(cfg), std::move(o));
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }
  // The reason of the last fail report posted for t-1, or empty when none came; each later failure
  // replaces what this returns.
  std::string FailReason() {
    auto bodies = coord_.Bodies("POST", "/tasks/t-1/fail");
    return bodies.empty() ? "" : nlohmann::json::parse(bodies.back())["reason"];
  }

  FakeCoordinator coord_;
  fakes::FakeComfy comfy_;
  LogCapture log_;
  // Made after the fakes and so gone before them: a kept-alive connection would hold a fake's
  // shutdown.
  const net::HttpClient hc_{std::chrono::seconds(10)};
};

// Two pending polls make the handler read the history three times before the image is listed. The
// prompt is trimmed before it is queued. The image is fetched through /view and uploaded under its
// ComfyUI file name. The result names the coordinator's file n.png and id f1, together with the
// size, steps, seed and model that were used.
TEST_F(ImageHandlerTest, QueuesPollsStoresAndCompletes) {
  // The image bytes contain a NUL, so the length of 8 is passed explicitly.
  comfy_.SetImage("ludra_00001_.png", std::string("\x89PNG\0raw", 8));
  comfy_.SetPendingPolls(2);
  auto runner = MakeRunner();
  handleImageWith(*runner, {}, ImageTask("  a red fox  ", {R"({"seed":42})"}), hc_, kFast);

  ASSERT_EQ(comfy_.Queued().size(), 1u) << log_.all();
  auto body = nlohmann::json::parse(comfy_.Queued()[0]);
  EXPECT_EQ(body["client_id"], "ludra-runner");
  EXPECT_EQ(body["prompt"]["6"]["inputs"]["text"], "a red fox");
  EXPECT_EQ(comfy_.HistoryPolls(), 3u);
  bool viewed = false;
  for (const auto& r : comfy_.http().requests()) {
    if (r.path == "/view") {
      viewed = true;
      EXPECT_EQ(r.target, "/view?filename=ludra_00001_.png&subfolder=&type=output");
    }
  }
  EXPECT_TRUE(viewed);

  auto uploads = coord_.Requests("POST", "/files");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].target, "/files?kind=output&name=ludra_00001_.png&task=t-1");
  EXPECT_EQ(uploads[0].body, std::string("\x89PNG\0raw", 8));
  auto done = coord_.Bodies("POST", "/tasks/t-1/complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(done[0])["resultRef"],
            "image=n.png file=f1 (1024x1024 steps=4 seed=42 model=m)");
  // An image task posts neither a ledger entry nor a diagnostic.
  EXPECT_EQ(coord_.Count("POST", "/ledger"), 0u);
  EXPECT_EQ(coord_.Count("POST", "/diag"), 0u);
  EXPECT_TRUE(log_.has("generated image for task t-1 -> file f1 (ludra_00001_.png, "))
      << log_.all();
}

// One runner handles three tasks in turn, and FailReason reads the newest report each time. None
// of the three gets as far as storing a file.
TEST_F(ImageHandlerTest, FailuresNameTheirCause) {
  auto runner = MakeRunner();
  handleImageWith(*runner, {}, ImageTask("   "), hc_, kFast);
  EXPECT_EQ(FailReason(), "image: empty prompt");
  handleImageWith(*runner, {}, ImageTask("fox", {"not json"}), hc_, kFast);
  EXPECT_TRUE(FailReason().starts_with("image: parse params: ")) << FailReason();
  comfy_.RefuseQueue(400, "bad graph");
  handleImageWith(*runner, {}, ImageTask("fox"), hc_, kFast);
  EXPECT_EQ(FailReason(), "image: comfyui: queue prompt: status 400: bad graph");
  EXPECT_EQ(coord_.Count("POST", "/files"), 0u);
}

// A million pending polls keep the image from becoming ready, so the stop requested after two
// polls is what ends the handler. Nothing is then stored or completed.
TEST_F(ImageHandlerTest, CancelledWaitFailsTheTask) {
  comfy_.SetPendingPolls(1000000);
  auto runner = MakeRunner();
  std::stop_source stop;
  std::thread canceller([&] {
    (void)ludra::testing::WaitUntil([&] { return comfy_.HistoryPolls() >= 2; },
                                    std::chrono::minutes(2));
    stop.request_stop();
  });
  handleImageWith(*runner, stop.get_token(), ImageTask("fox"), hc_, kFast);
  canceller.join();
  EXPECT_EQ(coord_.Count("POST", "/files"), 0u);
  EXPECT_EQ(coord_.Count("POST", "/tasks/t-1/complete"), 0u);
}

// Each checkpoint with a non-empty slug adds one image-model capability next to gpu-render and
// image-gen; "---" adds none.
TEST_F(ImageHandlerTest, CapabilitiesOfferTheInstalledCheckpoints) {
  comfy_.SetCheckpoints({"Flux1-Schnell_FP8.safetensors", "---", "sdxl.ckpt"});
  auto runner = MakeRunner();
  EXPECT_EQ(runner->effectiveCaps({}),
            StrList(Strings{"gpu-render", "image-gen", "image-model:flux1-schnell-fp8-safetensors",
                            "image-model:sdxl-ckpt"}));
}

}  // namespace
}  // namespace ludra::runner
