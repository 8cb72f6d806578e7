// A recording fake ComfyUI server: its checkpoint catalogue, the prompt queue, the history (which
// lists the image after a set number of polls) and the image download. Every request is kept.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fake_http.h"

namespace ludra::fakes {

class FakeComfy {
 public:
  FakeComfy();

  std::string base_url() const { return http_.url(); }
  FakeHttp& http() { return http_; }

  // The checkpoints /object_info/CheckpointLoaderSimple lists.
  void SetCheckpoints(std::vector<std::string> names);
  // The history answers "still running" (outputs without images) this many times first.
  void SetPendingPolls(int n);
  // The image /view serves, under this file name.
  void SetImage(std::string filename, std::string bytes);
  // /prompt answers this status and body instead of queueing.
  void RefuseQueue(int status, std::string body);

  // The graphs queued, as posted (the whole body).
  std::vector<std::string> Queued() const;
  size_t HistoryPolls() const;

 private:
  ScriptedResponse Answer(const RecordedRequest& r);

  FakeHttp http_;
  mutable std::mutex mu_;
  std::vector<std::string> checkpoints_{"Flux1-Schnell_FP8.safetensors"};
  int pending_polls_ = 0;
  size_t polls_ = 0;
  std::string image_name_ = "ludra_00001_.png";
  std::string image_bytes_ = "\x89PNG fake image";
  int refuse_status_ = 0;
  std::string refuse_body_;
  std::vector<std::string> queued_;
};

}  // namespace ludra::fakes
