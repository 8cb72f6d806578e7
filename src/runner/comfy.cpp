/*
 * Talks to a ComfyUI server over HTTP: it reads the checkpoint list from /object_info and turns
 * each name into an "image-model:" word, queues a node graph with POST /prompt, asks /history/<id>
 * until an image is listed, and streams that image from /view into a file. QueuePrompt runs the
 * last three in order: the prompt id from comfyQueue feeds comfyWaitImage, whose image reference
 * feeds comfyView. Each call takes the caller's HTTP client and stop token; the only shared state
 * is the process-wide client that comfyHTTP builds on first use.
 */
#include "runner/comfy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"

namespace ludra::runner {

namespace {

// The most of an object_info or queue answer that Send keeps (4 MiB); a longer body is cut, so its
// JSON then fails to decode.
constexpr size_t kCatalogCap = 4 << 20;
// Only this much of a refused queue answer goes into the error message.
constexpr size_t kErrorBodyCap = 4096;

std::string Trimmed(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// A GET or POST whose answer body is kept up to cap bytes; the rest is read and dropped.
Result<net::ClientResponse> Send(const net::HttpClient& hc, net::ClientRequest req, size_t cap) {
  std::string body;
  // The sink keeps appending only while under cap and still succeeds afterwards, so the transfer
  // runs to its end and the excess is drained. With cap 4096, a held 4000 bytes and a 200-byte
  // chunk, 96 bytes are appended.
  req.body_sink = [&body, cap](const net::ClientResponse&, std::string_view chunk) -> Status {
    if (body.size() < cap) body.append(chunk.substr(0, cap - body.size()));
    return {};
  };
  auto resp = hc.send(req);
  if (!resp) return resp;
  // The body went to the sink, so the response is given the captured text here.
  resp->body = std::move(body);
  return resp;
}

// Sets only url and stop; comfyQueue reuses it and makes it a POST.
net::ClientRequest Get(std::stop_token stop, std::string url) {
  net::ClientRequest req;
  req.url = std::move(url);
  req.stop = std::move(stop);
  return req;
}

}  // namespace

// A function-local static: built on the first call, with thread-safe initialisation, and kept
// until the process exits.
const net::HttpClient& comfyHTTP() {
  static const net::HttpClient hc(std::chrono::seconds(120));
  return hc;
}

// Trims and lowers first. For "  Foo__Bar  " this gives "foo__bar"; the "__" run sets dash, and
// the next 'b' emits one '-', giving "foo-bar". A leading run adds nothing because out is still
// empty, and a trailing run is never flushed.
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

// Expects CheckpointLoaderSimple.input.required.ckpt_name to be an array whose first element is
// the list of names.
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
  // Stays null when any level is missing or is not an object, which gives the "no ckpt_name"
  // error.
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
  // Only the first element is decoded, as a list of strings; later elements are ignored.
  if (auto st = json::read_value((*ckpt)[0], names, "ckpt_name"); !st) {
    return fail(wrap("comfyui: object_info: decode ckpt_name list", st.error()));
  }
  return names;
}

std::vector<std::string> imageModelCaps(const net::HttpClient& hc, std::stop_token stop,
                                        std::string_view base) {
  auto names = comfyCheckpoints(hc, stop, base);
  // A discovery failure is not passed on: the caller gets an empty list and still runs.
  if (!names) {
    log::line("image-model discovery on " + std::string(base) +
              " failed: " + names.error().message + " (advertising image-gen only)");
    return {};
  }
  std::vector<std::string> caps;
  for (const std::string& n : *names) {
    std::string slug = ImageModelSlug(n);
    // Names without any ASCII letter or digit are dropped; two names with the same slug add the
    // word twice.
    if (!slug.empty()) caps.push_back("image-model:" + slug);
  }
  return caps;
}

Result<std::string> comfyQueue(const net::HttpClient& hc, std::stop_token stop,
                               std::string_view base, std::string_view graph) {
  // The graph is inserted as raw text; the writer's failed flag is the only check, and it is
  // reported as bad_input.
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
    // The error body is cut to kErrorBodyCap before it is trimmed.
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
  // Only prompt_id is read; if it is missing or empty, the queue call fails.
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
  // The id is escaped as a path segment. This request bypasses Send and relies on the client's
  // max_answer_bytes, so an oversized history fails instead of being cut.
  net::ClientRequest req = Get(stop, Trimmed(base) + "/history/" + url::path_escape(prompt_id));
  req.max_answer_bytes = kMaxHistoryBytes;
  auto resp = hc.send(req);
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
  // A prompt not yet in the history, or with no outputs, gives an empty optional, which
  // comfyWaitImage treats as "ask again".
  if (entry == tree->end() || !entry->is_object()) return std::optional<ComfyImageRef>{};
  auto outputs = entry->find("outputs");
  if (outputs == entry->end() || !outputs->is_object()) return std::optional<ComfyImageRef>{};
  // Gives "" for a missing or non-string field.
  auto text_of = [](const json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Nodes are scanned in the object's iteration order; the first image with a non-empty filename
  // wins.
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

// Each round checks stop, asks the history once, then checks the deadline, so at least one request
// is made even with a zero deadline. Any history error ends the wait at once. The defaults (2000
// ms interval, 600000 ms deadline) allow about 300 requests.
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
    // A false from sleep_for is taken as cancellation.
    if (!sleep_for(stop, pace.interval)) return fail(Errc::unavailable, "context canceled");
  }
}

Status comfyView(const net::HttpClient& hc, std::stop_token stop, std::string_view base,
                 const ComfyImageRef& ref, const std::string& dest, uint64_t max_bytes) {
  // An empty type becomes "output".
  std::string url = Trimmed(base) + "/view?filename=" + url::query_escape(ref.filename) +
                    "&subfolder=" + url::query_escape(ref.subfolder) +
                    "&type=" + url::query_escape(ref.type.empty() ? "output" : ref.type);
  // The file is opened before the request is sent. O_TRUNC replaces an existing file, O_NOFOLLOW
  // refuses a symbolic link at dest, and a new file gets mode 0600.
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return fail(wrap("comfyui: view", fs::os_failure("open", dest, errno)));
  uint64_t written = 0;
  bool too_large = false;
  net::ClientRequest req = Get(stop, std::move(url));
  req.body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
    // Chunks of a non-200 answer are dropped so an error page never lands in the file.
    if (head.status != 200) return {};  // a failure's body is not kept
    // written never exceeds max_bytes, so the subtraction cannot wrap. With a 10 MiB limit, 9.5
    // MiB written and a 1 MiB chunk, too_large is set and the sink fails before writing.
    if (chunk.size() > max_bytes - written) {
      too_large = true;
      return fail(Errc::upstream, "too large");
    }
    written += chunk.size();
    // Loops over short writes and retries on EINTR.
    while (!chunk.empty()) {
      ssize_t n = ::write(out.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fs::os_failure("write", dest, errno));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  auto resp = hc.send(req);
  // Every failure after the open removes dest before returning.
  const auto failed = [&](Error e) {
    ::unlink(dest.c_str());
    return fail(std::move(e));
  };
  // Checked before resp, so an oversized image reports its size whatever send returned.
  if (too_large) {
    return failed(Error{Errc::upstream, "comfyui: view " + fmt::quote(ref.filename) +
                                            ": image larger than " +
                                            std::to_string(max_bytes >> 20) + " MiB"});
  }
  if (!resp) return failed(wrap("comfyui: view", resp.error()));
  if (resp->status != 200) {
    return failed(Error{Errc::upstream, "comfyui: view " + fmt::quote(ref.filename) + ": status " +
                                            std::to_string(resp->status)});
  }
  // A close error is checked because a failed write may show only at close.
  if (int err = out.close(); err != 0) {
    return failed(wrap("comfyui: read image", fs::os_failure("close", dest, err)));
  }
  return {};
}

Result<ComfyImage> QueuePrompt(const net::HttpClient& hc, std::stop_token stop,
                               std::string_view base, std::string_view graph, uint64_t max_bytes,
                               const ComfyWait& pace) {
  auto id = comfyQueue(hc, stop, base, graph);
  if (!id) return fail(id.error());
  auto ref = comfyWaitImage(hc, stop, base, *id, pace);
  if (!ref) return fail(ref.error());
  // Eight random bytes give 16 hex characters, so the file is "ludra-image-<16 hex>" in the
  // temporary folder. On failure comfyView has already removed it; on success the caller owns it.
  auto noise = crypto::random_bytes(8);
  if (!noise) return fail(noise.error());
  ComfyImage image{path::join(fs::temp_dir(), "ludra-image-" + crypto::hex(*noise)), ref->filename};
  if (auto st = comfyView(hc, stop, base, *ref, image.path, max_bytes); !st) {
    return fail(st.error());
  }
  return image;
}

}  // namespace ludra::runner
