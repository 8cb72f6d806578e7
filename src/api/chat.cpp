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

// The most values read from the body: its "model" only. The conversation is passed on as its
// text, never built.
constexpr size_t kMaxModelValues = 1000;

struct ChatModel {
  std::string model;

  static constexpr auto json_fields() {
    return std::tuple{json::field("model", &ChatModel::model)};
  }
};

// The conversation's text when it is a list of objects (nulls among them, as the reader takes
// them), nullopt when it is absent, null or empty; an error as the reader words it when it is
// not such a list.
Result<std::optional<std::string_view>> Messages(const json::ObjectText& body) {
  std::optional<std::string_view> text = body.member_folded("messages");
  if (!text || *text == "null") return std::optional<std::string_view>();
  auto kind = [](std::string_view value) -> std::string_view {
    switch (value.front()) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number";
    }
  };
  auto unmarshal = [](std::string_view what, std::string_view want) {
    return fail(Errc::bad_input, "json: cannot unmarshal " + std::string(what) +
                                     " into field \"messages\" of type " + std::string(want));
  };
  if (text->front() != '[') return unmarshal(kind(*text), "array");
  bool any = false;
  std::string_view wrong;
  json::for_each_item(*text, [&](std::string_view item) {
    any = true;
    if (item.front() != '{' && item != "null") wrong = item;
    return wrong.empty();
  });
  if (!wrong.empty()) return unmarshal(kind(wrong), "object");
  if (!any) return std::optional<std::string_view>();
  return text;
}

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
  auto raw = r.body();
  if (!raw) return writeError(w, 400, raw.error().message);
  static constexpr auto kKeys = json::field_keys<ChatModel>();
  auto body = json::ObjectText::read(*raw, /*whole=*/false, kKeys, kMaxModelValues);
  if (!body) return writeError(w, 400, body.error().message);
  ChatModel named;
  if (auto st = json::read_value(body->kept(), named, ""); !st) {
    return writeError(w, 400, st.error().message);
  }
  auto messages = Messages(*body);
  if (!messages) return writeError(w, 400, messages.error().message);
  if (named.model.empty() || !*messages) {
    return writeError(w, 400, "model and messages are required");
  }
  std::string address = resolveOllama(store(r), named.model);
  if (address.empty()) {
    return writeError(w, 400, NoEndpointAnswer(store(r), named.model));
  }
  // The upstream's body: the conversation as received, always streamed.
  std::string upstream = "{\"messages\":";
  upstream += **messages;
  upstream += ",\"model\":" + json::quote(named.model) + ",\"stream\":true}";

  net::Headers fields;
  fields.set("Content-Type", "text/event-stream");
  fields.set("Cache-Control", "no-cache");
  fields.set("X-Accel-Buffering", "no");
  // A last resort is held to the gateway's rule at connect too: one that only names the local
  // host reaches this machine no more than any other endpoint does.
  RelayStream(r, w, address, std::move(upstream), std::make_unique<PassBytes>(), fields);
}

}  // namespace ludra::api
