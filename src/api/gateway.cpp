// The OpenAI-compatible gateway over the pooled model endpoints: chat completions (plain and
// streamed) routed by name, alias, capability score and price with their usage in the ledger, the
// model list, and the capability scores that steer the routing.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handler.h"
#include "api/model_pool.h"
#include "api/relay.h"
#include "api/respond.h"
#include "base/json.h"
#include "base/text.h"
#include "records/ledger.h"

namespace ludra::api {

namespace {

// A streamed line may be this long; a longer one ends the relay.
constexpr size_t kMaxStreamLine = 1 << 20;

constexpr std::string_view kAliases[] = {"auto", "ludra-smart", "ludra-fast"};

struct CapabilityBody {
  std::string model;
  double score = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("model", &CapabilityBody::model),
        json::field("score", &CapabilityBody::score),
    };
  }
};

struct ModelEntry {
  std::string id;
  std::string object = "model";
  std::string owned_by = "ludravarn";

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &ModelEntry::id),
        json::field("object", &ModelEntry::object),
        json::field("owned_by", &ModelEntry::owned_by),
    };
  }
};

struct ModelList {
  std::string object = "list";
  std::vector<ModelEntry> data;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("object", &ModelList::object),
        json::field("data", &ModelList::data),
    };
  }
};

// The line that ends a whole event stream: "data: [DONE]".
bool IsDoneLine(std::string_view line) {
  line = text::trim_space(line);
  if (!line.starts_with("data:")) return false;
  return text::trim_space(line.substr(5)) == "[DONE]";
}

// What is kept of a stream after its "data: [DONE]": clients stop reading there, so what an
// endpoint sends past this is not read on (the call ends).
constexpr size_t kMaxTailBytes = 64 << 10;

// The most values read from the keys the gateway routes on ("model", "stream", "stream_options"):
// the rest of the body is passed on as text, never built.
constexpr size_t kMaxRoutingValues = 1000;

// Judges a relayed event stream line by line: the whole lines of each read from the upstream go
// out together (one read brings many of the upstream's chunks when they come together). The
// usage is read, once the call has ended and off the call loop, from the last line that may
// report one (the line usage comes in ends the stream). "data: [DONE]" and whatever follows it,
// up to kMaxTailBytes, are held back until the call's rows are committed: clients stop reading
// there.
class GatewayLines : public RelayBody {
 public:
  GatewayLines(StoreRef st, records::Endpoint endpoint)
      : st_(std::move(st)), endpoint_(std::move(endpoint)) {}

  Status Feed(std::string_view piece, std::string& out) override {
    size_t start = 0;
    for (size_t nl = piece.find('\n'); nl != std::string_view::npos; nl = piece.find('\n', start)) {
      std::string_view line = piece.substr(start, nl - start);
      if (!partial_.empty()) {
        partial_.append(line);
        Line(partial_, out);
        partial_.clear();
      } else {
        Line(line, out);
      }
      start = nl + 1;
    }
    partial_.append(piece.substr(start));
    if (done_ && tail_.size() + partial_.size() > kMaxTailBytes) {
      partial_.clear();
      over_ = true;
    }
    if (partial_.size() > kMaxStreamLine) {
      // The whole lines before it still go out: the answer is given up after them.
      partial_.clear();
      return fail(Errc::bad_input, "stream line longer than 1 MiB");
    }
    return {};
  }

  // The upstream's last line may end without a line feed. A stream that never said "[DONE]" was
  // cut short, whatever its framing said.
  Status Finish(std::string& out) override {
    if (!partial_.empty()) Line(partial_, out);
    partial_.clear();
    if (!done_) return fail(Errc::upstream, "stream ended before [DONE]");
    return {};
  }

  std::string Tail() override { return std::move(tail_); }

  bool Over() const override { return over_; }

  // Whole or broken off, the usage seen is what the call used.
  void Record(std::string_view) override {
    if (usage_line_.empty()) return;
    if (auto usage = parseUsageLine(usage_line_)) ledgerChat(*st_, *usage, endpoint_);
  }

 private:
  void Line(std::string_view line, std::string& out) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (over_) return;
    if (done_ && tail_.size() + line.size() + 1 > kMaxTailBytes) {
      over_ = true;
      return;
    }
    if (MayReportUsage(line)) usage_line_.assign(line);
    if (!done_ && IsDoneLine(line)) done_ = true;
    std::string& to = done_ ? tail_ : out;
    to.append(line).push_back('\n');
  }

  StoreRef st_;
  records::Endpoint endpoint_;
  std::string partial_;
  std::string tail_;
  std::string usage_line_;  // the last line that may report usage, read once the call ends
  bool done_ = false;
  bool over_ = false;  // what followed "[DONE]" passed kMaxTailBytes
};

// The body sent upstream: the received object with "model" set to the chosen model and, for a
// stream, "stream_options" holding "include_usage": true (its other keys kept). Members come in
// ascending byte order of their keys, as the object was always written; every value but those
// two is passed on as it was received, byte for byte.
std::string UpstreamBody(const json::ObjectText& body, const std::string& model, bool stream) {
  std::string out = "{";
  bool options_done = false;
  auto member = [&](std::string_view key, std::string_view value) {
    if (out.size() > 1) out.push_back(',');
    out += json::quote(key);
    out.push_back(':');
    out += value;
  };
  auto stream_options = [&] {
    const json::Value& kept = body.kept();
    json::Value options = json::Value::object();
    if (auto it = kept.find("stream_options"); it != kept.end() && it->is_object()) options = *it;
    options["include_usage"] = true;
    json::Writer w;
    json::write_tree(w, options);
    member("stream_options", w.str());
    options_done = true;
  };
  bool model_done = false;
  for (const auto& [key, value] : body.members()) {
    // Keys absent from the body go where their order puts them.
    if (!model_done && key > "model") {
      member("model", json::quote(model));
      model_done = true;
    }
    if (stream && !options_done && key > "stream_options") stream_options();
    if (key == "model") {
      member("model", json::quote(model));
      model_done = true;
    } else if (stream && key == "stream_options") {
      stream_options();
    } else {
      member(key, value);
    }
  }
  if (!model_done) member("model", json::quote(model));
  if (stream && !options_done) stream_options();
  out.push_back('}');
  return out;
}

}  // namespace

void chatCompletions(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto raw = r.body();
  if (!raw) return writeError(w, 400, raw.error().message);
  static constexpr std::string_view kRoutedOn[] = {"model", "stream", "stream_options"};
  auto parsed = json::ObjectText::read(*raw, /*whole=*/true, kRoutedOn, kMaxRoutingValues);
  if (!parsed || !parsed->kept().is_object()) return writeError(w, 400, "invalid JSON body");
  const json::Value& routing = parsed->kept();

  std::string requested;
  if (auto it = routing.find("model"); it != routing.end() && it->is_string()) {
    requested = it->get<std::string>();
  }
  bool stream = false;
  if (auto it = routing.find("stream"); it != routing.end() && it->is_boolean()) {
    stream = it->get<bool>();
  }

  store::Store& st = store(r);
  std::optional<records::Endpoint> chosen = routeChatEndpoint(st, requested);
  if (!chosen) return writeError(w, 503, EmptyPoolAnswer(st));
  std::string upstream = UpstreamBody(*parsed, chosen->model, stream);

  net::Headers routed;
  routed.set("X-Ludra-Routed-Model", chosen->model);
  if (!stream) {
    // The usage a successful answer reported.
    auto record = [st = StoreRefFrom(r), endpoint = *chosen](std::string_view answer) {
      if (auto u = UsageOfAnswer(answer)) ledgerChat(*st, *u, endpoint);
    };
    return RelayWhole(r, w, chosen->address, std::move(upstream), std::move(record), routed);
  }
  net::Headers fields;
  fields.set("Content-Type", "text/event-stream");
  fields.set("Cache-Control", "no-cache");
  RelayStream(r, w, chosen->address, std::move(upstream),
              std::make_unique<GatewayLines>(StoreRefFrom(r), *chosen), fields, routed);
}

void openaiModels(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto endpoints = store(r).ListEndpoints();
  if (!endpoints) return writeError(w, 500, endpoints.error().message);
  ModelList list;
  std::vector<std::string_view> seen;
  for (std::string_view alias : kAliases) list.data.push_back(ModelEntry{.id = std::string(alias)});
  for (const records::Endpoint& e : *endpoints) {
    if (!InPool(e)) continue;
    if (std::find(seen.begin(), seen.end(), e.model) != seen.end()) continue;
    seen.push_back(e.model);
    list.data.push_back(ModelEntry{.id = e.model});
  }
  writeJSON(w, 200, list);
}

void setModelCapability(const Settings&, net::Request& r, net::ResponseWriter& w) {
  CapabilityBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  if (auto st = store(r).SetModelCapability(body.model, body.score); !st) {
    return writeError(w, 400, st.error().message);
  }
  writeJSON(w, 200, body);
}

void listModelCapability(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto list = store(r).ListModelCapability();
  if (!list) return writeError(w, 500, list.error().message);
  writeJSON(w, 200, *list);
}

}  // namespace ludra::api
