/*
 * Plays a ComfyUI server on a FakeHttp: requests without an on() route go to Answer, which serves
 * a checkpoint catalogue, queues posted prompts, reports history and serves the image, all under
 * one mutex. Setters change those answers; Queued and HistoryPolls read back what Answer saw.
 */
#include "fake_comfy.h"

#include <nlohmann/json.hpp>

namespace ludra::fakes {

namespace {

ScriptedResponse Json(int status, std::string body) {
  ScriptedResponse s;
  s.status = status;
  s.content_type = "application/json";
  s.body = std::move(body);
  return s;
}

}  // namespace

FakeComfy::FakeComfy() {
  http_.otherwise([this](const RecordedRequest& r) { return Answer(r); });
}

void FakeComfy::SetCheckpoints(std::vector<std::string> names) {
  std::lock_guard lock(mu_);
  checkpoints_ = std::move(names);
}

void FakeComfy::SetPendingPolls(int n) {
  std::lock_guard lock(mu_);
  pending_polls_ = n;
}

void FakeComfy::SetImage(std::string filename, std::string bytes) {
  std::lock_guard lock(mu_);
  image_name_ = std::move(filename);
  image_bytes_ = std::move(bytes);
}

void FakeComfy::RefuseQueue(int status, std::string body) {
  std::lock_guard lock(mu_);
  refuse_status_ = status;
  refuse_body_ = std::move(body);
}

std::vector<std::string> FakeComfy::Queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

size_t FakeComfy::HistoryPolls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

ScriptedResponse FakeComfy::Answer(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (r.method == "GET" && r.path == "/object_info/CheckpointLoaderSimple") {
    nlohmann::json cat = {
        {"CheckpointLoaderSimple",
         {{"input", {{"required", {{"ckpt_name", {checkpoints_, {{"tooltip", "x"}}}}}}}}}}};
    return Json(200, cat.dump());
  }
  if (r.method == "POST" && r.path == "/prompt") {
    // A refusal wins over queueing, so refused posts are neither recorded in Queued nor numbered.
    if (refuse_status_ != 0) return Json(refuse_status_, refuse_body_);
    queued_.push_back(r.body);
    // Ids count accepted prompts: the first becomes "p-1", the second "p-2".
    return Json(200, R"({"prompt_id":"p-)" + std::to_string(queued_.size()) +
                         R"(","number":1,"node_errors":{}})");
  }
  if (r.method == "GET" && r.path.starts_with("/history/")) {
    // Drops the nine-character "/history/" prefix, so "/history/p-1" gives "p-1".
    std::string id = r.path.substr(9);
    ++polls_;
    nlohmann::json outputs = nlohmann::json::object();
    // polls_ counts every history request, whatever the id: with SetPendingPolls(2), polls 1 and 2
    // show node "9" without images and poll 3 onward lists the image.
    if (static_cast<int>(polls_) > pending_polls_) {
      outputs["9"] = {
          {"images", {{{"filename", image_name_}, {"subfolder", ""}, {"type", "output"}}}}};
    } else {
      outputs["9"] = nlohmann::json::object();
    }
    return Json(200, nlohmann::json{{id, {{"outputs", outputs}}}}.dump());
  }
  if (r.method == "GET" && r.path == "/view") {
    ScriptedResponse s;
    s.content_type = "image/png";
    s.body = image_bytes_;
    return s;
  }
  return Json(404, "{}");
}

}  // namespace ludra::fakes
