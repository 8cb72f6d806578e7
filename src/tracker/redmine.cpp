// Redmine issues: a status move looks the status up by name first, so it costs two requests.
#include "base/fmt.h"
#include "base/url.h"
#include "tracker/http.h"
#include "tracker/providers.h"

namespace ludra::tracker {

namespace {

using json::Value;

// Every Redmine request carries the token in the X-Redmine-API-Key header.
AuthHook RedmineAuth(const Config& cfg) { return SetHeaders({{"X-Redmine-API-Key", cfg.token}}); }

class RedmineProvider final : public Provider {
 public:
  std::string_view Name() const override { return "redmine"; }

  // The label holds further filters in query form, passed as written.
  Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg) const override {
    // Both fields are checked raw, before BaseOf runs.
    if (cfg.base_url.empty() || cfg.query.empty()) {
      return fail(Errc::bad_input, "redmine: baseUrl and query (project id) required");
    }
    auto base = BaseOf("redmine", cfg.base_url);
    if (!base) return std::unexpected(base.error());
    // Example: query "web" and label "tracker_id=1" give base +
    // "/issues.json?project_id=web&status_id=open&tracker_id=1". Only open issues are asked for.
    std::string u = *base + "/issues.json?project_id=" + cfg.query + "&status_id=open";
    if (!cfg.label.empty()) u += "&" + cfg.label;
    Value answer;
    if (auto st = httpJSON(std::move(stop), "GET", u, nullptr, &answer, RedmineAuth(cfg)); !st) {
      return std::unexpected(st.error());
    }
    // A bad "issues" list fails before the loop, with no partial result.
    if (auto st = ExpectList("redmine", At(answer, "issues")); !st) {
      return std::unexpected(st.error());
    }
    std::vector<Item> out;
    for (const Value& e : Elements(At(answer, "issues"))) {
      out.push_back({Text(e, "id"), Text(e, "subject"), Text(At(e, "status"), "name")});
    }
    return out;
  }

  Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                    std::string_view text) const override {
    auto base = BaseOf("redmine", cfg.base_url);
    if (!base) return std::unexpected(base.error());
    Value body = Value::object();
    // Sends {"issue":{"notes":text}} with PUT. No answer is read, since dest is nullptr.
    body["issue"]["notes"] = std::string(text);
    return httpJSON(std::move(stop), "PUT", *base + "/issues/" + url::path_segment(id) + ".json",
                    &body, nullptr, RedmineAuth(cfg));
  }

  // The word must equal a status name exactly, case included.
  Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                   std::string_view status) const override {
    auto base = BaseOf("redmine", cfg.base_url);
    if (!base) return std::unexpected(base.error());
    Value statuses;
    // stop is copied because the PUT below still needs it.
    if (auto st = httpJSON(stop, "GET", *base + "/issue_statuses.json", nullptr, &statuses,
                           RedmineAuth(cfg));
        !st) {
      return st;
    }
    // 0 stands for "not found". The loop stops at the first exact name match even when its id is
    // not an integer, which leaves 0 and gives not_found. A status whose id really is 0 also reads
    // as not found.
    int64_t status_id = 0;
    for (const Value& s : Elements(At(statuses, "issue_statuses"))) {
      if (Text(s, "name") != status) continue;
      if (At(s, "id").is_number_integer()) status_id = At(s, "id").get<int64_t>();
      break;
    }
    if (status_id == 0) {
      return fail(Errc::not_found, "redmine: no issue status named " + fmt::quote(status));
    }
    Value body = Value::object();
    // Sends {"issue":{"status_id":N}}, with N written as a JSON number.
    body["issue"]["status_id"] = status_id;
    return httpJSON(std::move(stop), "PUT", *base + "/issues/" + url::path_segment(id) + ".json",
                    &body, nullptr, RedmineAuth(cfg));
  }
};

}  // namespace

std::unique_ptr<Provider> MakeRedmine() { return std::make_unique<RedmineProvider>(); }

}  // namespace ludra::tracker
