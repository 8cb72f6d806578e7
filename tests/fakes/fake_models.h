// Scripted fake model servers for tests: the Anthropic Messages API, OpenAI-style chat
// completions, and Ollama ("/api/tags", "/api/ps", "/api/generate", "/v1/chat/completions").
// Each records every request (through FakeHttp) and answers model calls from a queue of replies,
// tool calls included, in the wire format of its kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_http.h"

namespace ludra::fakes {

enum class ModelApi { anthropic, openai, ollama };

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text; Anthropic answers embed it as "input" ({} when empty)
};

// One answer to a model call.
struct ModelReply {
  std::string text;
  std::vector<FakeToolCall> calls;
  // "" answers the kind's usual word: "tool_use" or "end_turn" (Anthropic), "tool_calls" or
  // "stop" (chat completions).
  std::string stop_reason;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  // When set, sent exactly as it stands instead (error statuses, broken bodies).
  std::optional<ScriptedResponse> raw;

  static ModelReply Text(std::string text, int64_t tokens_in = 0, int64_t tokens_out = 0);
  static ModelReply Calls(std::vector<FakeToolCall> calls, int64_t tokens_in = 0,
                          int64_t tokens_out = 0);
  static ModelReply Raw(int status, std::string body,
                        std::string content_type = "application/json");
};

// An entry of Ollama's loaded-model list.
struct FakeLoadedModel {
  std::string name;
  std::string model;
  uint64_t size = 0;
  uint64_t size_vram = 0;
};

class FakeModelServer {
 public:
  using Responder = std::function<ModelReply(const RecordedRequest&)>;
  using ProbeHook = std::function<ScriptedResponse(const std::string& model, int64_t num_ctx)>;

  explicit FakeModelServer(ModelApi api);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // The base URL a provider of this kind is configured with: ".../v1" for Anthropic and OpenAI
  // kinds, the bare address for Ollama.
  std::string base_url() const;
  ModelApi api() const;

  // Queues the answer to the next model call (messages, chat completions, a plain generate).
  void Reply(ModelReply reply);
  // Answers model calls once the queue is empty; without it they get status 500.
  void ReplyWith(Responder responder);

  // Ollama: the installed models "/api/tags" lists.
  void SetInstalled(std::vector<std::string> names);
  // Ollama: the loaded models "/api/ps" lists; an unload request removes its model.
  void SetLoaded(std::vector<FakeLoadedModel> models);
  // Ollama: answers load probes (a generate carrying "keep_alive" and a prompt); without it they
  // get 200. The hook may call SetLoaded.
  void OnProbe(ProbeHook hook);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last() const;
  size_t count() const;
  // The underlying server, for routes scripted by hand (they take precedence).
  FakeHttp& http();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ludra::fakes
