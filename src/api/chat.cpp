// The chat proxy: a conversation streamed to the Ollama endpoint that serves the named model, and
// the names of the pooled models.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.h"
#include "api/model_pool.h"
#include "api/relay.h"
#include "api/respond.h"
#include "base/json.h"

namespace ludra::api {

namespace {

struct ChatBody {
  std::string model;
  json::List<json::Map<json::Value>> messages;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("model", &ChatBody::model),
        json::field("messages", &ChatBody::messages),
    };
  }
};

// The upstream's body: the conversation as received, always streamed.
struct UpstreamChat {
  json::List<json::Map<json::Value>> messages;
  std::string model;
  bool stream = true;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("messages", &UpstreamChat::messages),
        json::field("model", &UpstreamChat::model),
        json::field("stream", &UpstreamChat::stream),
    };
  }
};

// The proxy relays bytes and judges none: a body read whole is a whole answer.
class PassBytes : public RelayBody {
 public:
  Status Feed(std::string_view piece, std::string& out) override {
    out.append(piece);
    return {};
  }
  Status Finish(std::string&) override { return {}; }
};

struct ModelNames {
  std::vector<std::string> models;

  static constexpr auto json_fields() {
    return std::tuple{json::field("models", &ModelNames::models)};
  }
};

}  // namespace

void chatModels(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto endpoints = store(r).ListEndpoints();
  if (!endpoints) return writeError(w, 500, endpoints.error().message);
  ModelNames names;
  for (const records::Endpoint& e : *endpoints) {
    if (!InPool(e)) continue;
    if (std::find(names.models.begin(), names.models.end(), e.model) != names.models.end()) {
      continue;
    }
    names.models.push_back(e.model);
  }
  writeJSON(w, 200, names);
}

void chatStream(const Settings&, net::Request& r, net::ResponseWriter& w) {
  ChatBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  if (body.model.empty() || body.messages.empty()) {
    return writeError(w, 400, "model and messages are required");
  }
  std::string address = resolveOllama(store(r), body.model);
  if (address.empty()) {
    return writeError(w, 400, "no reachable endpoint serves model " + QuotedInput(body.model));
  }
  UpstreamChat upstream{.messages = std::move(body.messages), .model = body.model};

  net::Headers fields;
  fields.set("Content-Type", "text/event-stream");
  fields.set("Cache-Control", "no-cache");
  fields.set("X-Accel-Buffering", "no");
  // A last resort is held to the gateway's rule at connect too: one that only names the local
  // host reaches this machine no more than any other endpoint does.
  RelayStream(r, w, address, json::encode(upstream), std::make_unique<PassBytes>(), fields);
}

}  // namespace ludra::api
