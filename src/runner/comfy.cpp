#include "runner/comfy.h"

#include <utility>

#include "base/cancel.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace ludra::runner {

namespace {

constexpr size_t kCatalogCap = 4 << 20;
constexpr size_t kErrorBodyCap = 4096;

std::string Trimmed(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// A GET or POST whose answer body is kept up to cap bytes; the rest is read and dropped.
Result<net::ClientResponse> Send(const net::HttpClient& hc, net::ClientRequest req, size_t cap) {
  std::string body;
  req.body_sink = [&body, cap](const net::ClientResponse&, std::string_view chunk) -> Status {
    if (body.size() < cap) body.append(chunk.substr(0, cap - body.size()));
    return {};
  };
  auto resp = hc.send(req);
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

net::ClientRequest Get(std::stop_token stop, std::string url) {
  net::ClientRequest req;
  req.url = std::move(url);
  req.stop = std::move(stop);
  return req;
}

}  // namespace

const net::HttpClient& comfyHTTP() {
  static const net::HttpClient hc(std::chrono::seconds(120));
  return hc;
}

std::string ImageModelSlug(std::string_view name) {
  std::string lower = text::to_lower(text::trim_space(name));
  std::string out;
  bool dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(c);
    } else {
      dash = true;  // bytes of a non-ASCII letter count like any other character
    }
  }
  return out;
}

Result<std::vector<std::string>> comfyCheckpoints(const net::HttpClient& hc, std::stop_token stop,
                                                  std::string_view base) {
  auto resp =
      Send(hc, Get(stop, Trimmed(base) + "/object_info/CheckpointLoaderSimple"), kCatalogCap);
  if (!resp) return fail(wrap("comfyui: object_info", resp.error()));
  if (resp->status != 200) {
    return fail(Errc::upstream, "comfyui: object_info: status " + std::to_string(resp->status));
  }
  auto tree = json::parse(resp->body);
  if (!tree) return fail(wrap("comfyui: decode object_info", tree.error()));
  if (!tree->is_object()) {
    return fail(Errc::upstream,
                "comfyui: decode object_info: " + json::type_error(*tree, "", "object"));
  }
  auto node = tree->find("CheckpointLoaderSimple");
  if (node == tree->end()) {
    return fail(Errc::upstream, "comfyui: object_info: no CheckpointLoaderSimple");
  }
  const json::Value* ckpt = nullptr;
  if (node->is_object()) {
    auto input = node->find("input");
    if (input != node->end() && input->is_object()) {
      auto required = input->find("required");
      if (required != input->end() && required->is_object()) {
        auto c = required->find("ckpt_name");
        if (c != required->end()) ckpt = &*c;
      }
    }
  }
  if (ckpt == nullptr) return fail(Errc::upstream, "comfyui: object_info: no ckpt_name");
  if (!ckpt->is_array() || ckpt->empty()) {
    return fail(Errc::upstream, "comfyui: object_info: malformed ckpt_name");
  }
  std::vector<std::string> names;
  if (auto st = json::read_value((*ckpt)[0], names, "ckpt_name"); !st) {
    return fail(wrap("comfyui: object_info: decode ckpt_name list", st.error()));
  }
  return names;
}

std::vector<std::string> imageModelCaps(const net::HttpClient& hc, std::stop_token stop,
                                        std::string_view base) {
  auto names = comfyCheckpoints(hc, stop, base);
  if (!names) {
    log::line("image-model discovery on " + std::string(base) +
              " failed: " + names.error().message + " (advertising image-gen only)");
    return {};
  }
  std::vector<std::string> caps;
  for (const std::string& n : *names) {
    std::string slug = ImageModelSlug(n);
    if (!slug.empty()) caps.push_back("image-model:" + slug);
  }
  return caps;
}

Result<std::string> comfyQueue(const net::HttpClient& hc, std::stop_token stop,
                               std::string_view base, std::string_view graph) {
  json::Writer w;
  w.begin_object();
  w.key("client_id");
  w.string("ludra-runner");
  w.key("prompt");
  w.raw(graph);
  w.end_object();
  if (w.failed()) return fail(Errc::bad_input, "comfyui: marshal prompt: bad graph");

  net::ClientRequest req = Get(stop, Trimmed(base) + "/prompt");
  req.method = "POST";
  req.headers.set("Content-Type", "application/json");
  req.body = w.take();
  auto resp = Send(hc, std::move(req), kCatalogCap);
  if (!resp) return fail(wrap("comfyui: queue prompt", resp.error()));
  if (resp->status != 200) {
    std::string_view body(resp->body);
    body = body.substr(0, kErrorBodyCap);
    return fail(Errc::upstream, "comfyui: queue prompt: status " + std::to_string(resp->status) +
                                    ": " + std::string(text::trim_space(body)));
  }
  struct Answer {
    std::string prompt_id;
    static constexpr auto json_fields() {
      return std::tuple{json::field("prompt_id", &Answer::prompt_id)};
    }
  } answer;
  if (auto st = json::decode(resp->body, answer); !st) {
    return fail(wrap("comfyui: decode queue response", st.error()));
  }
  if (answer.prompt_id.empty()) {
    return fail(Errc::upstream, "comfyui: queue returned no prompt_id");
  }
  return answer.prompt_id;
}

Result<std::optional<ComfyImageRef>> comfyHistoryImage(const net::HttpClient& hc,
                                                       std::stop_token stop, std::string_view base,
                                                       const std::string& prompt_id) {
  auto resp = Send(hc, Get(stop, Trimmed(base) + "/history/" + url::path_escape(prompt_id)),
                   std::string::npos);
  if (!resp) return fail(wrap("comfyui: history", resp.error()));
  if (resp->status != 200) {
    return fail(Errc::upstream, "comfyui: history: status " + std::to_string(resp->status));
  }
  auto tree = json::parse(resp->body);
  if (!tree) return fail(wrap("comfyui: decode history", tree.error()));
  if (!tree->is_object()) {
    return fail(Errc::upstream,
                "comfyui: decode history: " + json::type_error(*tree, "", "object"));
  }
  auto entry = tree->find(prompt_id);
  if (entry == tree->end() || !entry->is_object()) return std::optional<ComfyImageRef>{};
  auto outputs = entry->find("outputs");
  if (outputs == entry->end() || !outputs->is_object()) return std::optional<ComfyImageRef>{};
  auto text_of = [](const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& [node, out] : outputs->items()) {
    if (!out.is_object()) continue;
    auto images = out.find("images");
    if (images == out.end() || !images->is_array()) continue;
    for (const json::Value& img : *images) {
      if (!img.is_object()) continue;
      ComfyImageRef ref{text_of(img, "filename"), text_of(img, "subfolder"), text_of(img, "type")};
      if (!ref.filename.empty()) return std::optional<ComfyImageRef>(std::move(ref));
    }
  }
  return std::optional<ComfyImageRef>{};
}

Result<ComfyImageRef> comfyWaitImage(const net::HttpClient& hc, std::stop_token stop,
                                     std::string_view base, const std::string& prompt_id,
                                     const ComfyWait& pace) {
  const auto deadline = std::chrono::steady_clock::now() + pace.deadline;
  for (;;) {
    if (stop.stop_requested()) return fail(Errc::unavailable, "context canceled");
    auto img = comfyHistoryImage(hc, stop, base, prompt_id);
    if (!img) return fail(img.error());
    if (*img) return std::move(**img);
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(Errc::upstream,
                  "comfyui: timed out waiting for image (prompt " + prompt_id + ")");
    }
    if (!sleep_for(stop, pace.interval)) return fail(Errc::unavailable, "context canceled");
  }
}

Result<std::string> comfyView(const net::HttpClient& hc, std::stop_token stop,
                              std::string_view base, const ComfyImageRef& ref) {
  std::string url = Trimmed(base) + "/view?filename=" + url::query_escape(ref.filename) +
                    "&subfolder=" + url::query_escape(ref.subfolder) +
                    "&type=" + url::query_escape(ref.type.empty() ? "output" : ref.type);
  auto resp = hc.send(Get(stop, std::move(url)));
  if (!resp) return fail(wrap("comfyui: view", resp.error()));
  if (resp->status != 200) {
    return fail(Errc::upstream, "comfyui: view " + fmt::quote(ref.filename) + ": status " +
                                    std::to_string(resp->status));
  }
  return std::move(resp->body);
}

Result<ComfyImage> QueuePrompt(const net::HttpClient& hc, std::stop_token stop,
                               std::string_view base, std::string_view graph,
                               const ComfyWait& pace) {
  auto id = comfyQueue(hc, stop, base, graph);
  if (!id) return fail(id.error());
  auto ref = comfyWaitImage(hc, stop, base, *id, pace);
  if (!ref) return fail(ref.error());
  auto bytes = comfyView(hc, stop, base, *ref);
  if (!bytes) return fail(bytes.error());
  return ComfyImage{std::move(*bytes), ref->filename};
}

}  // namespace ludra::runner
