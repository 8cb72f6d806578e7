// The one POST every target makes, and the rule that keeps addresses out of its failure texts.
#include <chrono>

#include "base/fmt.h"
#include "base/text.h"
#include "base/url.h"
#include "net/http_client.h"
#include "notify/notify.h"

namespace ludra::notify {

namespace {

const net::HttpClient& Client() {
  static const net::HttpClient client(std::chrono::seconds(15));
  return client;
}

// A Slack or Teams address is its own credential: texts show only where it points.
std::string Shown(std::string_view address) { return url::origin(address); }

}  // namespace

Status PostJSON(std::stop_token stop, std::string_view address, std::string payload,
                const net::Headers& extra) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = std::string(address);
  req.body = std::move(payload);
  req.headers.set("Content-Type", "application/json");
  for (const auto& [name, value] : extra.fields()) req.headers.set(name, value);
  req.stop = std::move(stop);
  // The status decides: a success's body is never read, and a failure's only as far as its text
  // needs, so a target that trickles or floods its answer neither fails a sent message nor fills
  // the memory.
  req.success_at_head = true;
  req.read_at_most = 4096;

  auto resp = Client().send(req);
  if (!resp) {
    // The client names the address it called; put the shown form in its place.
    std::string msg = resp.error().message;
    const std::string named = fmt::quote(net::redact_url(address));
    if (size_t at = msg.find(named); at != std::string::npos) {
      msg.replace(at, named.size(), fmt::quote(Shown(address)));
    }
    return fail(resp.error().code, std::move(msg));
  }
  if (resp->status >= 200 && resp->status <= 299) return {};
  std::string body = fmt::cut_bytes_raw(text::trim_space(resp->body), 180, "…");
  return fail(Errc::upstream,
              "POST " + Shown(address) + ": status " + std::to_string(resp->status) + ": " + body);
}

}  // namespace ludra::notify
