// Azure DevOps work items: a search is a WIQL query for the ids, then one read of them all.
#include "base/url.h"
#include "tracker/http.h"
#include "tracker/providers.h"

namespace ludra::tracker {

namespace {

using json::Value;

// Basic authorisation with an empty user name and the token as the password.
AuthHook AzAuth(const Config& cfg) {
  return SetHeaders({{"Authorization", basicAuth("", cfg.token)}});
}

// Each search takes two requests, a WIQL query for ids then one batch read of those items;
// comments and state changes take one each.
class AzureProvider final : public Provider {
 public:
  std::string_view Name() const override { return "azuredevops"; }

  Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg) const override {
    // base_url is the organisation address and query the project name; both are checked before any
    // request.
    if (cfg.base_url.empty() || cfg.query.empty()) {
      return fail(Errc::bad_input, "azuredevops: baseUrl (org url) and query (project) required");
    }
    auto base = BaseOf("azuredevops", cfg.base_url);
    if (!base) return std::unexpected(base.error());
    // A set label becomes the whole WIQL condition; without one, items in state New are searched.
    std::string where = cfg.label.empty() ? "[System.State] = 'New'" : cfg.label;
    Value wiql = Value{{"query", "SELECT [System.Id] FROM WorkItems WHERE " + where}};
    Value found;
    if (auto st =
            httpJSON(stop, "POST", *base + "/" + cfg.query + "/_apis/wit/wiql?api-version=7.0",
                     &wiql, &found, AzAuth(cfg));
        !st) {
      return std::unexpected(st.error());
    }
    // Checked so that an answer of the wrong shape fails instead of reading as no matches.
    if (auto st = ExpectList("azuredevops", At(found, "workItems")); !st) {
      return std::unexpected(st.error());
    }
    std::string ids;
    for (const Value& w : Elements(At(found, "workItems"))) {
      // The ids are joined by commas and escaped, so ids 12 and 34 give "12,34".
      if (!ids.empty()) ids += ",";
      ids += url::query_escape(Text(w, "id"));
    }
    // With no matches the second request is never sent.
    if (ids.empty()) return std::vector<Item>{};
    Value answer;
    // This read uses the organisation-level path, with no project, and asks only for title and
    // state.
    if (auto st = httpJSON(std::move(stop), "GET",
                           *base + "/_apis/wit/workitems?ids=" + ids +
                               "&fields=System.Title,System.State&api-version=7.0",
                           nullptr, &answer, AzAuth(cfg));
        !st) {
      return std::unexpected(st.error());
    }
    if (auto st = ExpectList("azuredevops", At(answer, "value")); !st) {
      return std::unexpected(st.error());
    }
    std::vector<Item> out;
    for (const Value& e : Elements(At(answer, "value"))) {
      const Value& fields = At(e, "fields");
      // Each item becomes id, title and state as text; a missing field becomes "".
      out.push_back({Text(e, "id"), Text(fields, "System.Title"), Text(fields, "System.State")});
    }
    return out;
  }

  Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                    std::string_view text) const override {
    auto base = BaseOf("azuredevops", cfg.base_url);
    if (!base) return std::unexpected(base.error());
    Value body = Value{{"text", std::string(text)}};
    // Comments go to the project-level path and use a preview API version, unlike the other calls.
    return httpJSON(std::move(stop), "POST",
                    *base + "/" + cfg.query + "/_apis/wit/workItems/" + url::path_segment(id) +
                        "/comments?api-version=7.0-preview.3",
                    &body, nullptr, AzAuth(cfg));
  }

  // The word becomes the work item's state unchanged, through a JSON Patch document.
  Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                   std::string_view status) const override {
    auto base = BaseOf("azuredevops", cfg.base_url);
    if (!base) return std::unexpected(base.error());
    Value op = Value::object();
    op["op"] = "add";
    op["path"] = "/fields/System.State";
    op["value"] = std::string(status);
    // A single "add" operation in an array, the shape a JSON Patch body takes.
    Value body = Value::array({op});
    return httpJSON(std::move(stop), "PATCH",
                    *base + "/_apis/wit/workitems/" + url::path_segment(id) + "?api-version=7.0",
                    &body, nullptr, AzAuth(cfg), "application/json-patch+json");
  }
};

}  // namespace

std::unique_ptr<Provider> MakeAzureDevOps() { return std::make_unique<AzureProvider>(); }

}  // namespace ludra::tracker
