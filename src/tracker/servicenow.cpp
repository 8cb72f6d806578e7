// ServiceNow table records, over a request routine of its own with a client per call.
#include <chrono>

#include "base/text.h"
#include "base/url.h"
#include "tracker/http.h"
#include "tracker/providers.h"

namespace ludra::tracker {

namespace {

using json::Value;

// The table comes from the trimmed query, and an empty query means "incident". For example, "
// problem " gives "problem".
std::string SnTable(const Config& cfg) {
  std::string_view t = text::trim_space(cfg.query);
  return t.empty() ? "incident" : std::string(t);
}

// Failures outside 2xx read "servicenow: METHOD PATH: status N: SNIPPET", the path shown without
// the base and without its query.
Result<std::string> SnDo(std::stop_token stop, std::string_view method, const std::string& path,
                         const Value* body, const Config& cfg) {
  // A bad base address fails before any request is built.
  auto base = BaseOf("servicenow", cfg.base_url);
  if (!base) return std::unexpected(base.error());
  net::ClientRequest req;
  req.method = std::string(method);
  // The path may carry a query string, which is appended to the address as is.
  req.url = *base + path;
  req.stop = std::move(stop);
  req.max_answer_bytes = kMaxAnswerBytes;
  // Basic auth with email as user and token as password.
  req.headers.set("Authorization", basicAuth(cfg.email, cfg.token));
  req.headers.set("Accept", "application/json");
  if (body) {
    req.body = jsonBody(*body);
    req.headers.set("Content-Type", "application/json");
  }
  // A new client with a 30 s limit is built for every call. No client is shared between requests.
  const net::HttpClient client(std::chrono::seconds(30));
  auto resp = client.send(req);
  if (!resp) return std::unexpected(resp.error());
  // Only the path before '?' appears in the error. For example,
  // "/api/now/table/incident?sysparm_limit=100" becomes "/api/now/table/incident", so the label is
  // not echoed.
  if (resp->status < 200 || resp->status > 299) {
    return fail(Errc::upstream, "servicenow: " + req.method + " " + path.substr(0, path.find('?')) +
                                    ": status " + std::to_string(resp->status) + ": " +
                                    snippet(resp->body));
  }
  return std::move(resp->body);
}

class ServiceNowProvider final : public Provider {
 public:
  std::string_view Name() const override { return "servicenow"; }

  // The label goes to the service unchanged as its encoded query.
  Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg) const override {
    url::Values q;
    // Display values make state read as its shown label, and three fields with at most 100 records
    // keep the answer to one page.
    q.set("sysparm_display_value", "true");
    q.set("sysparm_fields", "sys_id,short_description,state");
    q.set("sysparm_limit", "100");
    if (!cfg.label.empty()) q.set("sysparm_query", cfg.label);
    auto body = SnDo(std::move(stop), "GET",
                     "/api/now/table/" + SnTable(cfg) + "?" + url::encode_query(q), nullptr, cfg);
    if (!body) return std::unexpected(body.error());
    auto v = json::parse(*body);
    if (!v) return fail(wrap("servicenow: decode", v.error()));
    // The records are under "result", which must be a list before they are read.
    if (auto st = ExpectList("servicenow", At(*v, "result")); !st) {
      return std::unexpected(st.error());
    }
    std::vector<Item> out;
    for (const Value& e : Elements(At(*v, "result"))) {
      out.push_back({Text(e, "sys_id"), Text(e, "short_description"), Text(e, "state")});
    }
    return out;
  }

  Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                    std::string_view text) const override {
    // The text is written to the record's comments field by a PATCH on the record.
    Value body = Value{{"comments", std::string(text)}};
    auto answer = SnDo(std::move(stop), "PATCH",
                       "/api/now/table/" + SnTable(cfg) + "/" + url::path_segment(id), &body, cfg);
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

  Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                   std::string_view status) const override {
    // The status word is written to state unchanged.
    Value body = Value{{"state", std::string(status)}};
    auto answer = SnDo(std::move(stop), "PATCH",
                       "/api/now/table/" + SnTable(cfg) + "/" + url::path_segment(id), &body, cfg);
    if (!answer) return std::unexpected(answer.error());
    return {};
  }
};

}  // namespace

std::unique_ptr<Provider> MakeServiceNow() { return std::make_unique<ServiceNowProvider>(); }

}  // namespace ludra::tracker
