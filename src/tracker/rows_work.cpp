// The work-management and service-desk trackers whose operations are one request each: Asana,
// ClickUp, Notion, Teamwork, Trello, Wrike and Zendesk.
#include "base/text.h"
#include "base/url.h"
#include "tracker/table.h"

namespace ludra::tracker {

namespace {

using json::Value;

// Copies a view into an owned std::string, and the JSON bodies below are built from these copies.
std::string S(std::string_view s) { return std::string(s); }

// Used by the rows that send cfg.token as a bearer credential. It has the same signature as
// Row::auth, so those rows assign it directly.
AuthHook Bearer(const Config& cfg) { return BearerAuth(cfg.token); }

// Turns a yes/no test into a Status: false gives a bad_input failure carrying the message, and
// true gives an empty success. The rows' check functions use it so that Search stops before any
// request is sent.
Status Need(bool present, std::string_view message) {
  if (!present) return fail(Errc::bad_input, std::string(message));
  return {};
}

// ---- asana ----

Row Asana() {
  Row r;
  r.name = "asana";
  r.base = [](const Config& cfg) {
    return BaseOf("asana", cfg.base_url, "https://app.asana.com/api/1.0", false);
  };
  r.auth = Bearer;
  r.check = [](const Config& cfg) {
    // The query goes into the search path unchanged, so an empty one would produce a request with
    // no project.
    return Need(!cfg.query.empty(), "asana: query must be the project gid");
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    // Asks only for the name and completed fields, at most 100 tasks, so one search is one page.
    return Call{"GET",
                base + "/tasks?project=" + cfg.query + "&opt_fields=name,completed&limit=100",
                std::nullopt};
  };
  // The generic provider checks that this member is a list before items runs.
  r.list_key = "data";
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(At(answer, "data"))) {
      // Only a JSON boolean true counts as completed. A missing field, or a string such as "true",
      // reads as open.
      bool completed = At(e, "completed").is_boolean() && At(e, "completed").get<bool>();
      out.push_back({Text(e, "gid"), Text(e, "name"), completed ? "completed" : "open"});
    }
    return out;
  };
  r.comment = [](const Config&, const std::string& base, std::string_view id,
                 std::string_view text) -> Result<Call> {
    // The id is escaped as a single path segment, so a slash inside it cannot reach a different
    // path.
    return Call{"POST", base + "/tasks/" + url::path_segment(id) + "/stories",
                Value{{"data", {{"text", S(text)}}}}};
  };
  // Asana has no states, only done or not; the words are compared as written.
  r.status = [](const Config&, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    // The match is exact: "DONE" or "closed" gives done=false, so every word outside these three
    // reopens the task.
    bool done = word == "completed" || word == "done" || word == "Done";
    return Call{"PUT", base + "/tasks/" + url::path_segment(id),
                Value{{"data", {{"completed", done}}}}};
  };
  return r;
}

// ---- clickup ----

Row ClickUp() {
  Row r;
  r.name = "clickup";
  r.base = [](const Config& cfg) {
    return BaseOf("clickup", cfg.base_url, "https://api.clickup.com/api/v2", false);
  };
  // The token is sent as the whole Authorization value, with no "Bearer " prefix.
  r.auth = [](const Config& cfg) { return SetHeaders({{"Authorization", cfg.token}}); };
  r.check = [](const Config& cfg) {
    return Need(!cfg.query.empty(), "clickup: query must be the list id");
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    return Call{"GET", base + "/list/" + cfg.query + "/task", std::nullopt};
  };
  r.list_key = "tasks";
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(At(answer, "tasks"))) {
      // Status is an object here, and its name is read from that object's own status member.
      out.push_back({Text(e, "id"), Text(e, "name"), Text(At(e, "status"), "status")});
    }
    return out;
  };
  r.comment = [](const Config&, const std::string& base, std::string_view id,
                 std::string_view text) -> Result<Call> {
    return Call{"POST", base + "/task/" + url::path_segment(id) + "/comment",
                Value{{"comment_text", S(text)}}};
  };
  r.status = [](const Config&, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    // The word is passed through unchanged as the status name.
    return Call{"PUT", base + "/task/" + url::path_segment(id), Value{{"status", S(word)}}};
  };
  return r;
}

// ---- notion ----

// The page's title: every fragment of its title-typed property, whatever that is named.
std::string NotionTitle(const Value& props) {
  // A missing or non-object properties value gives an empty title.
  if (!props.is_object()) return "";
  for (const auto& [name, prop] : props.items()) {
    // The first property whose type is "title" wins, whatever its key is.
    if (Text(prop, "type") != "title") continue;
    std::string title;
    // Fragments are joined in order with nothing between them: "Fix " and "login" give "Fix
    // login".
    for (const Value& frag : Elements(At(prop, "title"))) title += Text(frag, "plain_text");
    return title;
  }
  return "";
}

// The property named exactly "Status", read as a status or else as a select.
std::string NotionStatus(const Value& props) {
  auto it = props.is_object() ? props.find("Status") : props.end();
  // Reading props.find is guarded by the object test, so a non-object gives "" rather than a
  // lookup.
  if (!props.is_object() || it == props.end()) return "";
  // A title-typed property that happens to be named Status gives "" rather than the page title.
  if (Text(*it, "type") == "title") return "";
  // A status-typed property is tried before a select-typed one. Either kind yields its option's
  // name.
  if (At(*it, "status").is_object()) return Text(At(*it, "status"), "name");
  if (At(*it, "select").is_object()) return Text(At(*it, "select"), "name");
  return "";
}

Row Notion() {
  Row r;
  r.name = "notion";
  r.base = [](const Config& cfg) {
    return BaseOf("notion", cfg.base_url, "https://api.notion.com/v1");
  };
  r.auth = [](const Config& cfg) {
    return SetHeaders({{"Authorization", "Bearer " + cfg.token}, {"Notion-Version", "2022-06-28"}});
  };
  r.check = [](const Config& cfg) {
    return Need(!cfg.query.empty(), "notion: query must be the database id");
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    // An empty object body sends the database query with no filter or sort.
    return Call{"POST", base + "/databases/" + cfg.query + "/query", Value::object()};
  };
  r.list_key = "results";
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(At(answer, "results"))) {
      const Value& props = At(e, "properties");
      // The item id is the page id, which the comment and status calls take back.
      out.push_back({Text(e, "id"), NotionTitle(props), NotionStatus(props)});
    }
    return out;
  };
  r.comment = [](const Config&, const std::string& base, std::string_view id,
                 std::string_view text) -> Result<Call> {
    Value body = Value::object();
    // The page id travels in the JSON body, not the path, so it is not path-escaped.
    body["parent"] = Value{{"page_id", S(id)}};
    body["rich_text"] = Value::array({Value{{"text", {{"content", S(text)}}}}});
    return Call{"POST", base + "/comments", std::move(body)};
  };
  r.status = [](const Config&, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    Value body = Value::object();
    // Each operator[] creates the missing objects, giving
    // {"properties":{"Status":{"status":{"name":word}}}}. This writes a status-typed property
    // only.
    body["properties"]["Status"]["status"]["name"] = S(word);
    return Call{"PATCH", base + "/pages/" + url::path_segment(id), std::move(body)};
  };
  return r;
}

// ---- teamwork ----

Row Teamwork() {
  Row r;
  r.name = "teamwork";
  // No default address is given, which is why check demands base_url.
  r.base = [](const Config& cfg) { return BaseOf("teamwork", cfg.base_url); };
  r.auth = [](const Config& cfg) {
    // Basic auth with the token as user name and "x" as password.
    return SetHeaders({{"Authorization", basicAuth(cfg.token, "x")}});
  };
  r.check = [](const Config& cfg) {
    // Both values are needed: the base because there is no default, and the query because it
    // becomes the project path.
    return Need(!cfg.base_url.empty() && !cfg.query.empty(),
                "teamwork: baseUrl and query (project id) required");
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    return Call{"GET", base + "/projects/" + cfg.query + "/tasks.json", std::nullopt};
  };
  r.list_key = "todo-items";
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(At(answer, "todo-items"))) {
      // The item title comes from the content member.
      out.push_back({Text(e, "id"), Text(e, "content"), Text(e, "status")});
    }
    return out;
  };
  r.comment = [](const Config&, const std::string& base, std::string_view id,
                 std::string_view text) -> Result<Call> {
    return Call{"POST", base + "/tasks/" + url::path_segment(id) + "/comments.json",
                Value{{"comment", {{"body", S(text)}}}}};
  };
  r.status = [](const Config&, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    // The word is lowercased first, so "Done" and "COMPLETE" both select the complete endpoint.
    std::string lower = text::ascii_lower(word);
    bool done = lower == "done" || lower == "complete" || lower == "completed";
    // The status word only picks the endpoint and no body is sent. For example, "in progress"
    // gives /tasks/ID/uncomplete.json.
    return Call{"PUT",
                base + "/tasks/" + url::path_segment(id) + "/" +
                    (done ? "complete" : "uncomplete") + ".json",
                std::nullopt};
  };
  return r;
}

// ---- trello ----

// Trello takes its key and token in the query string; httpJSON never shows a query in its texts.
url::Values TrelloCreds(const Config& cfg) {
  url::Values v;
  // The key is taken from cfg.email, and both values travel in the address rather than in headers.
  v.set("key", cfg.email);
  v.set("token", cfg.token);
  return v;
}

Row Trello() {
  Row r;
  r.name = "trello";
  r.base = [](const Config& cfg) {
    return BaseOf("trello", cfg.base_url, "https://api.trello.com/1");
  };
  // Send falls back to an empty AuthHook, because the credentials are already in each URL.
  r.auth = nullptr;
  r.check = [](const Config& cfg) {
    return Need(!cfg.query.empty(), "trello: query must be the list id");
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    return Call{"GET",
                base + "/lists/" + cfg.query + "/cards?" + url::encode_query(TrelloCreds(cfg)),
                std::nullopt};
  };
  // No list_key is set, so the answer must itself be the array. The generic provider checks that
  // before calling this.
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(answer)) {
      // Status is the card's list id, the same kind of value the status call takes as its word.
      out.push_back({Text(e, "id"), Text(e, "name"), Text(e, "idList")});
    }
    return out;
  };
  r.comment = [](const Config& cfg, const std::string& base, std::string_view id,
                 std::string_view text) -> Result<Call> {
    url::Values q = TrelloCreds(cfg);
    // The comment text also goes in the query string. The POST carries no body.
    q.set("text", S(text));
    return Call{
        "POST",
        base + "/cards/" + url::path_segment(id) + "/actions/comments?" + url::encode_query(q),
        std::nullopt};
  };
  // The status word is the id of the list the card moves to.
  r.status = [](const Config& cfg, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    url::Values q = TrelloCreds(cfg);
    // Moving a card means setting idList to the word given.
    q.set("idList", S(word));
    return Call{"PUT", base + "/cards/" + url::path_segment(id) + "?" + url::encode_query(q),
                std::nullopt};
  };
  return r;
}

// ---- wrike ----

Row Wrike() {
  Row r;
  r.name = "wrike";
  r.base = [](const Config& cfg) {
    return BaseOf("wrike", cfg.base_url, "https://www.wrike.com/api/v4");
  };
  r.auth = Bearer;
  r.check = [](const Config& cfg) {
    return Need(!cfg.query.empty(), "wrike: query must be the folder id");
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    // The folder id from the query selects the tasks.
    return Call{"GET", base + "/folders/" + cfg.query + "/tasks", std::nullopt};
  };
  r.list_key = "data";
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(At(answer, "data"))) {
      // Titles come from the title member.
      out.push_back({Text(e, "id"), Text(e, "title"), Text(e, "status")});
    }
    return out;
  };
  r.comment = [](const Config&, const std::string& base, std::string_view id,
                 std::string_view text) -> Result<Call> {
    return Call{"POST", base + "/tasks/" + url::path_segment(id) + "/comments",
                Value{{"text", S(text)}}};
  };
  r.status = [](const Config&, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    // The word is sent unchanged as the task status.
    return Call{"PUT", base + "/tasks/" + url::path_segment(id), Value{{"status", S(word)}}};
  };
  return r;
}

// ---- zendesk ----

Row Zendesk() {
  Row r;
  r.name = "zendesk";
  // No default address; check requires base_url.
  r.base = [](const Config& cfg) { return BaseOf("zendesk", cfg.base_url); };
  r.auth = [](const Config& cfg) {
    // The user name is the email followed by "/token", and the token is the password.
    return SetHeaders({{"Authorization", basicAuth(cfg.email + "/token", cfg.token)}});
  };
  r.check = [](const Config& cfg) {
    return Need(!cfg.base_url.empty(),
                "zendesk: baseUrl required (https://YOUR-SUBDOMAIN.zendesk.com)");
  };
  r.search = [](const Config& cfg, const std::string& base) -> Result<Call> {
    // The label is appended to the search text: label "status:open" gives "type:ticket
    // status:open", escaped as one query value.
    std::string q = "type:ticket";
    if (!cfg.label.empty()) q += " " + cfg.label;
    return Call{"GET", base + "/api/v2/search.json?query=" + url::query_escape(q), std::nullopt};
  };
  r.list_key = "results";
  r.items = [](const Value& answer) {
    std::vector<Item> out;
    for (const Value& e : Elements(At(answer, "results"))) {
      out.push_back({Text(e, "id"), Text(e, "subject"), Text(e, "status")});
    }
    return out;
  };
  // Always an internal note, never a public reply.
  r.comment = [](const Config&, const std::string& base, std::string_view id,
                 std::string_view text) -> Result<Call> {
    Value body = Value::object();
    // Adding the comment is an update of the ticket itself; public=false keeps it internal.
    body["ticket"]["comment"]["body"] = S(text);
    body["ticket"]["comment"]["public"] = false;
    return Call{"PUT", base + "/api/v2/tickets/" + url::path_segment(id) + ".json",
                std::move(body)};
  };
  r.status = [](const Config&, const std::string& base, std::string_view id,
                std::string_view word) -> Result<Call> {
    // The word is sent unchanged as the ticket status.
    return Call{"PUT", base + "/api/v2/tickets/" + url::path_segment(id) + ".json",
                Value{{"ticket", {{"status", S(word)}}}}};
  };
  return r;
}

}  // namespace

// Each call builds a fresh Row from the helpers above. MakeTableProvider then turns that Row into
// a Provider.
Row AsanaRow() { return Asana(); }
Row ClickUpRow() { return ClickUp(); }
Row NotionRow() { return Notion(); }
Row TeamworkRow() { return Teamwork(); }
Row TrelloRow() { return Trello(); }
Row WrikeRow() { return Wrike(); }
Row ZendeskRow() { return Zendesk(); }

}  // namespace ludra::tracker
