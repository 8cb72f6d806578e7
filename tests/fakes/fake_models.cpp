/*
 * Pretends to be a model server speaking the Anthropic, OpenAI or Ollama API, fixed at
 * construction. A FakeHttp inside Impl hands every request without an on() route to Impl::answer,
 * which picks a handler by API, method and path. Model calls take the oldest queued reply, else
 * the responder, and write it in that API's wire shape; a raw reply passes through unchanged.
 * State that tests set and handlers read lives in Impl under one mutex.
 */
#include "fake_models.h"

#include <deque>
#include <mutex>

#include "base/json.h"

namespace ludra::fakes {

namespace {

ScriptedResponse json_answer(std::string body, int status = 200) {
  ScriptedResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// The request body as a tree; an empty object when it is not JSON.
json::Value body_of(const RecordedRequest& req) {
  auto v = json::parse(req.body);
  return v && v->is_object() ? *v : json::Value::object();
}

// Returns the member's text only when it exists and is a string; a missing, numeric or null member
// gives "".
std::string string_member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Writes a text block only when text is non-empty, then one tool_use block per call, so an empty
// text with no calls yields an empty content array.
std::string anthropic_body(const ModelReply& r, const std::string& model) {
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.string("msg_fake");
  w.key("type");
  w.string("message");
  w.key("role");
  w.string("assistant");
  w.key("model");
  w.string(model);
  w.key("content");
  w.begin_array();
  if (!r.text.empty()) {
    w.begin_object();
    w.key("type");
    w.string("text");
    w.key("text");
    w.string(r.text);
    w.end_object();
  }
  for (const FakeToolCall& c : r.calls) {
    w.begin_object();
    w.key("type");
    w.string("tool_use");
    w.key("id");
    w.string(c.id);
    w.key("name");
    w.string(c.name);
    w.key("input");
    // Arguments are inserted as-is as the input object, not quoted; empty arguments become {}.
    w.raw(c.arguments.empty() ? "{}" : c.arguments);
    w.end_object();
  }
  w.end_array();
  w.key("stop_reason");
  // An explicit stop_reason wins; otherwise "end_turn" for a reply without calls and "tool_use"
  // when any call is present.
  w.string(!r.stop_reason.empty() ? r.stop_reason : r.calls.empty() ? "end_turn" : "tool_use");
  w.key("usage");
  w.begin_object();
  w.key("input_tokens");
  w.number(r.tokens_in);
  w.key("output_tokens");
  w.number(r.tokens_out);
  w.end_object();
  w.end_object();
  return w.take();
}

// Always one choice; unlike the Anthropic form, each call's arguments go in as a JSON string
// rather than an object.
std::string chat_body(const ModelReply& r, const std::string& model) {
  json::Writer w;
  w.begin_object();
  w.key("id");
  w.string("chatcmpl-fake");
  w.key("object");
  w.string("chat.completion");
  w.key("model");
  w.string(model);
  w.key("choices");
  w.begin_array();
  w.begin_object();
  w.key("index");
  w.number(0);
  w.key("message");
  w.begin_object();
  w.key("role");
  w.string("assistant");
  w.key("content");
  // Servers send null content beside tool calls.
  if (r.text.empty() && !r.calls.empty()) {
    w.null();
  } else {
    w.string(r.text);
  }
  if (!r.calls.empty()) {
    w.key("tool_calls");
    w.begin_array();
    for (const FakeToolCall& c : r.calls) {
      w.begin_object();
      w.key("id");
      w.string(c.id);
      w.key("type");
      w.string("function");
      w.key("function");
      w.begin_object();
      w.key("name");
      w.string(c.name);
      w.key("arguments");
      w.string(c.arguments);
      w.end_object();
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  w.key("finish_reason");
  // Same precedence as the Anthropic stop reason, with "stop" and "tool_calls" as the defaults.
  w.string(!r.stop_reason.empty() ? r.stop_reason : r.calls.empty() ? "stop" : "tool_calls");
  w.end_object();
  w.end_array();
  w.key("usage");
  w.begin_object();
  w.key("prompt_tokens");
  w.number(r.tokens_in);
  w.key("completion_tokens");
  w.number(r.tokens_out);
  w.key("total_tokens");
  // The total is the sum: 12 in and 5 out report 17.
  w.number(r.tokens_in + r.tokens_out);
  w.end_object();
  w.end_object();
  return w.take();
}

// Writes text and token counts only, with done always true; any calls in the reply are dropped.
std::string generate_body(const ModelReply& r, const std::string& model) {
  json::Writer w;
  w.begin_object();
  w.key("model");
  w.string(model);
  w.key("response");
  w.string(r.text);
  w.key("done");
  w.boolean(true);
  w.key("prompt_eval_count");
  w.number(r.tokens_in);
  w.key("eval_count");
  w.number(r.tokens_out);
  w.end_object();
  return w.take();
}

}  // namespace

ModelReply ModelReply::Text(std::string text, int64_t tokens_in, int64_t tokens_out) {
  ModelReply r;
  r.text = std::move(text);
  r.tokens_in = tokens_in;
  r.tokens_out = tokens_out;
  return r;
}

ModelReply ModelReply::Calls(std::vector<FakeToolCall> calls, int64_t tokens_in,
                             int64_t tokens_out) {
  ModelReply r;
  r.calls = std::move(calls);
  r.tokens_in = tokens_in;
  r.tokens_out = tokens_out;
  return r;
}

// model_call returns this response unchanged, whatever the API, so no formatter runs.
ModelReply ModelReply::Raw(int status, std::string body, std::string content_type) {
  ModelReply r;
  ScriptedResponse raw;
  raw.status = status;
  raw.body = std::move(body);
  raw.content_type = std::move(content_type);
  r.raw = std::move(raw);
  return r;
}

struct FakeModelServer::Impl {
  explicit Impl(ModelApi a) : api(a) {}

  ModelApi api;

  mutable std::mutex mu;
  // Guarded by mu.
  std::deque<ModelReply> replies;
  // Consulted only when replies is empty; it is copied out under the lock and called outside it.
  Responder responder;
  std::vector<std::string> installed;
  std::vector<FakeLoadedModel> loaded;
  // Answers Ollama load probes; with none set, probes get an empty successful generate answer.
  ProbeHook probe;
  // Last, so it stops serving before anything its handlers use goes away.
  FakeHttp http;

  ScriptedResponse answer(const RecordedRequest& req);
  ScriptedResponse model_call(const RecordedRequest& req,
                              std::string (*format)(const ModelReply&, const std::string&));
  ScriptedResponse generate(const RecordedRequest& req);
  ScriptedResponse tags();
  ScriptedResponse ps();
};

ScriptedResponse FakeModelServer::Impl::model_call(const RecordedRequest& req,
                                                   std::string (*format)(const ModelReply&,
                                                                         const std::string&)) {
  // Queued replies are used once each, in FIFO order, before the responder is ever consulted.
  std::optional<ModelReply> reply;
  Responder fallback;
  {
    std::lock_guard lock(mu);
    if (!replies.empty()) {
      reply = std::move(replies.front());
      replies.pop_front();
    } else {
      fallback = responder;
    }
  }
  // Called without mu held, so the responder may itself call Reply or other setters without
  // deadlocking.
  if (!reply && fallback) reply = fallback(req);
  // With no queued reply and no responder, the caller gets a 500 JSON error.
  if (!reply) return json_answer(R"({"error":"fake model: no scripted reply"})", 500);
  if (reply->raw) return *reply->raw;
  // The model echoed in the answer is the request's own "model" string, or "" when absent.
  return json_answer(format(*reply, string_member(body_of(req), "model")));
}

ScriptedResponse FakeModelServer::Impl::generate(const RecordedRequest& req) {
  const json::Value body = body_of(req);
  // Only bodies with keep_alive count as load or unload probes; any other generate call is
  // answered from the reply queue like a chat call.
  if (!body.contains("keep_alive")) return model_call(req, generate_body);
  const std::string model = string_member(body, "model");
  if (!body.contains("prompt")) {  // an unload
    std::lock_guard lock(mu);
    // Removes every loaded entry with that name, so a later /api/ps omits it; an unknown name
    // changes nothing but still answers done.
    std::erase_if(loaded, [&](const FakeLoadedModel& m) { return m.name == model; });
    return json_answer(R"({"model":")" + model + R"(","done":true,"done_reason":"unload"})");
  }
  // Stays 0 unless options.num_ctx is an integer: {"options":{"num_ctx":8192}} passes 8192 to the
  // hook.
  int64_t num_ctx = 0;
  if (auto o = body.find("options"); o != body.end() && o->is_object()) {
    if (auto n = o->find("num_ctx"); n != o->end() && n->is_number_integer()) {
      num_ctx = n->get<int64_t>();
    }
  }
  ProbeHook hook;
  {
    std::lock_guard lock(mu);
    hook = probe;
  }
  // The hook was copied under mu and runs outside it, like the responder.
  if (hook) return hook(model, num_ctx);
  return json_answer(R"({"response":"","done":true})");
}

ScriptedResponse FakeModelServer::Impl::tags() {
  json::Writer w;
  w.begin_object();
  w.key("models");
  w.begin_array();
  {
    std::lock_guard lock(mu);
    for (const std::string& name : installed) {
      w.begin_object();
      w.key("name");
      w.string(name);
      w.key("model");
      w.string(name);
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  return json_answer(w.take());
}

ScriptedResponse FakeModelServer::Impl::ps() {
  json::Writer w;
  w.begin_object();
  w.key("models");
  w.begin_array();
  {
    std::lock_guard lock(mu);
    for (const FakeLoadedModel& m : loaded) {
      w.begin_object();
      w.key("name");
      w.string(m.name);
      w.key("model");
      w.string(m.model);
      w.key("size");
      w.number(m.size);
      w.key("size_vram");
      w.number(m.size_vram);
      w.end_object();
    }
  }
  w.end_array();
  w.end_object();
  return json_answer(w.take());
}

ScriptedResponse FakeModelServer::Impl::answer(const RecordedRequest& req) {
  // HEAD counts as GET because FakeHttp hands the fallback the request with its method still HEAD.
  const bool post = req.method == "POST";
  const bool get = req.method == "GET" || req.method == "HEAD";
  // A path outside the chosen API's set gets 404 even when another API serves it, e.g. /api/tags
  // on an openai fake.
  switch (api) {
    case ModelApi::anthropic:
      if (post && req.path == "/v1/messages") return model_call(req, anthropic_body);
      break;
    case ModelApi::openai:
      if (post && req.path == "/v1/chat/completions") return model_call(req, chat_body);
      break;
    case ModelApi::ollama:
      if (post && req.path == "/v1/chat/completions") return model_call(req, chat_body);
      if (post && req.path == "/api/generate") return generate(req);
      if (get && req.path == "/api/tags") return tags();
      if (get && req.path == "/api/ps") return ps();
      break;
  }
  ScriptedResponse none;
  none.status = 404;
  none.body = "404 page not found\n";
  return none;
}

// Installs answer as the fallback, so any route a test adds through http().on() takes precedence
// over it.
FakeModelServer::FakeModelServer(ModelApi api) : impl_(std::make_unique<Impl>(api)) {
  impl_->http.otherwise([this](const RecordedRequest& req) { return impl_->answer(req); });
}

FakeModelServer::~FakeModelServer() = default;

std::string FakeModelServer::base_url() const {
  // Anthropic and OpenAI bases carry /v1, the prefix of their handled paths; Ollama also serves
  // /api/ paths, so its base is just host and port.
  return impl_->http.url(impl_->api == ModelApi::ollama ? "" : "/v1");
}

ModelApi FakeModelServer::api() const { return impl_->api; }

void FakeModelServer::Reply(ModelReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back(std::move(reply));
}

// Replaces any earlier responder; it answers only once the queue is empty.
void FakeModelServer::ReplyWith(Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

// Replaces, not appends to, the list /api/tags reports.
void FakeModelServer::SetInstalled(std::vector<std::string> names) {
  std::lock_guard lock(impl_->mu);
  impl_->installed = std::move(names);
}

void FakeModelServer::SetLoaded(std::vector<FakeLoadedModel> models) {
  std::lock_guard lock(impl_->mu);
  impl_->loaded = std::move(models);
}

void FakeModelServer::OnProbe(ProbeHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->probe = std::move(hook);
}

std::vector<RecordedRequest> FakeModelServer::requests() const { return impl_->http.requests(); }

RecordedRequest FakeModelServer::last() const { return impl_->http.last(); }

size_t FakeModelServer::count() const { return impl_->http.count(); }

FakeHttp& FakeModelServer::http() { return impl_->http; }

}  // namespace ludra::fakes
