// The classic issue trackers whose operations are one request each: GitHub, GitLab, Bugzilla and
// YouTrack.
#include "base/text.h"
#include "base/url.h"
#include "tracker/table.h"

namespace ludra::tracker {

namespace {

using json::Value;

// A short helper that copies a string_view into a std::string for JSON values.
std::string S(std::string_view s) { return std::string(s); }

// Shared auth for rows that send the token as a bearer token.
AuthHook Bearer(const Config& cfg) { return BearerAuth(cfg.token); }

// ---- github ----

struct Repo {
  // Owner and repository name split from the query by GhRepo.
  std::string owner, name;
};

// "owner/repo": split at the first "/"; the name may hold further "/".
Result<Repo> GhRepo(const Config& cfg) {
  // Example: " octo/hello " is trimmed and split into "octo" and "hello". "/x", "x/" and "x" fail,
  // because the slash is first, last or missing.
  std::string_view q = text::trim_space(cfg.query);
  size_t slash = q.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == q.size()) {
    return fail(Errc::bad_input, "github: query must be owner/repo");
  }
  return Repo{S(q.substr(0, slash)), S(q.substr(slash + 1))};
}

// Builds base + "/repos/owner/name/issues", with owner and name as they stand. Search, comment and
// status all start from this path.
Result<std::string> GhIssues(const Config& cfg, const std::string& base) {
  auto repo = GhRepo(cfg);
  if (!repo) return std::unexpected(repo.error());
  return base + "/repos/" + repo->owner + "/" + repo->name + "/issues";
}

Row GitHub() {
  Row r;
  r.name = "github";
  r.base = [](const Config& cfg) {
    return BaseOf("github", cfg.base_url, "https://api.github.com");
  };
  r.auth = [](const Config& cfg) {
    // Sends two headers: the bearer token and a fixed API version.
    return SetHeaders(
        {{"Authorization", "Bearer " + cfg.token}, {"X-GitHub-Api-Version", "2022-11-28"}});
  };
  // Runs GhRepo only for its check and drops the result.
  r.check = [](const Config& cfg) -> Status {
    if (auto repo = GhRepo(cfg); !repo) return std::unexpected(repo.error());
    return {};
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    auto issues = GhIssues(cfg, base);
    if (!issues) return std::unexpected(issues.error());
    url::Values q;
    // labels is set only when a label is given. One page of up to 100 open issues is asked for,
    // and encode_query builds the query string.
    if (!cfg.label.empty()) q.set("labels", cfg.label);
    q.set("per_page", "100");
    q.set("state", "open");
    return Call{"GET", *issues + "?" + url::encode_query(q), std::nullopt};
  };
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(answer)) {
      if (!At(e, "pull_request").is_null()) continue;  // pull requests are listed among issues
      // The issue number, not its internal id, becomes the item id, which comment and status then
      // put into the path.
      out.push_back({Text(e, "number"), Text(e, "title"), Text(e, "state")});
    }
    return out;
  };
  r.comment = [](const Config& cfg, const std::string& base, std::string_view id,
                 std::string_view body) -> Result<Call> {
    auto issues = GhIssues(cfg, base);
    if (!issues) return std::unexpected(issues.error());
    return Call{"POST", *issues + "/" + url::path_segment(id) + "/comments",
                Value{{"body", S(body)}}};
  };
  r.status = [](const Config& cfg, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    auto issues = GhIssues(cfg, base);
    if (!issues) return std::unexpected(issues.error());
    // Only what DoneWord accepts closes the issue; any other word, "closed" included if DoneWord
    // rejects it, reopens it.
    std::string state = DoneWord(cfg, word) ? "closed" : "open";
    return Call{"PATCH", *issues + "/" + url::path_segment(id), Value{{"state", state}}};
  };
  return r;
}

// ---- gitlab ----

std::string GlProject(const Config& cfg) { return url::path_segment(text::trim_space(cfg.query)); }

Row GitLab() {
  Row r;
  r.name = "gitlab";
  r.base = [](const Config& cfg) {
    return BaseOf("gitlab", cfg.base_url, "https://gitlab.com/api/v4");
  };
  r.auth = [](const Config& cfg) { return SetHeaders({{"PRIVATE-TOKEN", cfg.token}}); };
  r.check = [](const Config& cfg) -> Status {
    // Checked after trimming, so a query of spaces alone fails here.
    if (text::trim_space(cfg.query).empty()) {
      return fail(Errc::bad_input, "gitlab: query must be the project id or path");
    }
    return {};
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    url::Values q;
    if (!cfg.label.empty()) q.set("labels", cfg.label);
    q.set("per_page", "100");
    // GitLab's open state is "opened", where GitHub uses "open".
    q.set("state", "opened");
    return Call{"GET", base + "/projects/" + GlProject(cfg) + "/issues?" + url::encode_query(q),
                std::nullopt};
  };
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(answer)) {
      // The project-local iid becomes the item id, matching the path used for notes and updates.
      out.push_back({Text(e, "iid"), Text(e, "title"), Text(e, "state")});
    }
    return out;
  };
  r.comment = [](const Config& cfg, const std::string& base, std::string_view id,
                 std::string_view body) -> Result<Call> {
    return Call{
        "POST",
        base + "/projects/" + GlProject(cfg) + "/issues/" + url::path_segment(id) + "/notes",
        Value{{"body", S(body)}}};
  };
  r.status = [](const Config& cfg, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    // Any word DoneWord rejects becomes a "reopen" event.
    std::string event = DoneWord(cfg, word) ? "close" : "reopen";
    return Call{"PUT", base + "/projects/" + GlProject(cfg) + "/issues/" + url::path_segment(id),
                Value{{"state_event", event}}};
  };
  return r;
}

// ---- bugzilla ----

Row Bugzilla() {
  Row r;
  r.name = "bugzilla";
  r.base = [](const Config& cfg) { return BaseOf("bugzilla", cfg.base_url); };
  r.auth = [](const Config& cfg) { return SetHeaders({{"X-BUGZILLA-API-KEY", cfg.token}}); };
  r.check = [](const Config& cfg) -> Status {
    // Both fields are checked raw, with no trimming.
    if (cfg.base_url.empty() || cfg.query.empty()) {
      return fail(Errc::bad_input, "bugzilla: baseUrl and query (product) required");
    }
    return {};
  };
  // The label holds further search parameters in query form, passed as written.
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    // Example: query "Widget" and label "status=NEW" give base +
    // "/rest/bug?product=Widget&status=NEW".
    std::string u = base + "/rest/bug?product=" + cfg.query;
    if (!cfg.label.empty()) u += "&" + cfg.label;
    return Call{"GET", u, std::nullopt};
  };
  // Names the key that holds the list, the same "bugs" that items reads below.
  r.list_key = "bugs";
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(At(answer, "bugs"))) {
      out.push_back({Text(e, "id"), Text(e, "summary"), Text(e, "status")});
    }
    return out;
  };
  r.comment = [](const Config&, const std::string& base, std::string_view id,
                 std::string_view body) -> Result<Call> {
    return Call{"POST", base + "/rest/bug/" + url::path_segment(id) + "/comment",
                Value{{"comment", S(body)}}};
  };
  r.status = [](const Config&, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    // The word is sent as the status value unchanged, so it must be a status name that the server
    // accepts.
    return Call{"PUT", base + "/rest/bug/" + url::path_segment(id), Value{{"status", S(word)}}};
  };
  return r;
}

// ---- youtrack ----

Row YouTrack() {
  Row r;
  r.name = "youtrack";
  // No default base is given, and check below requires base_url.
  r.base = [](const Config& cfg) { return BaseOf("youtrack", cfg.base_url); };
  r.auth = Bearer;
  r.check = [](const Config& cfg) -> Status {
    if (cfg.base_url.empty()) return fail(Errc::bad_input, "youtrack: baseUrl required");
    return {};
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    // The query wins over the label; with both empty the URL ends in "&query=". The text is
    // escaped with url::query_escape.
    const std::string& q = cfg.query.empty() ? cfg.label : cfg.query;
    return Call{"GET",
                base + "/api/issues?fields=idReadable,summary,customFields(name,value(name))" +
                    "&query=" + url::query_escape(q),
                std::nullopt};
  };
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(answer)) {
      Item it{Text(e, "idReadable"), Text(e, "summary"), ""};
      for (const Value& f : Elements(At(e, "customFields"))) {
        // If several custom fields are named "State", the last one wins. An issue with none keeps
        // status "".
        if (Text(f, "name") == "State") it.status = Text(At(f, "value"), "name");
      }
      out.push_back(std::move(it));
    }
    return out;
  };
  r.comment = [](const Config&, const std::string& base, std::string_view id,
                 std::string_view body) -> Result<Call> {
    // "fields=id" asks for only the new comment's id back.
    return Call{"POST", base + "/api/issues/" + url::path_segment(id) + "/comments?fields=id",
                Value{{"text", S(body)}}};
  };
  r.status = [](const Config&, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    Value body = Value::object();
    // Example: word "Fixed" sends {"query":"State Fixed","issues":[{"idReadable":id}]} to the
    // commands endpoint.
    body["query"] = "State " + S(word);
    body["issues"] = Value::array({Value{{"idReadable", S(id)}}});
    return Call{"POST", base + "/api/commands", std::move(body)};
  };
  return r;
}

}  // namespace

// These wrappers are the only names this file exports; the registry calls them through
// MakeTableProvider.
Row GitHubRow() { return GitHub(); }
Row GitLabRow() { return GitLab(); }
Row BugzillaRow() { return Bugzilla(); }
Row YouTrackRow() { return YouTrack(); }

}  // namespace ludra::tracker
