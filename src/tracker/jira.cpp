/*
 * Implements the Jira client declared in jira.h, and a Provider that adapts it to the tracker
 * interface. Each Client operation builds its JSON body if it needs one and sends it through Do.
 * Do adds the authorization header, sends the request on the client's own HTTP client and turns
 * any status outside 2xx into an upstream error. Search and Transitions then parse the answer,
 * into issues or into a map from lower-cased transition name to id, and TransitionByName chains
 * Transitions and Transition, so it costs two requests. The provider builds a new Client from the
 * Config on every call, so calls share no client state.
 */
#include "tracker/jira.h"

#include <chrono>

#include "base/fmt.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "tracker/http.h"
#include "tracker/providers.h"

namespace ludra::tracker::jira {

using json::Value;

Client::Client(std::string base, std::string email, std::string token)
    : base_(std::move(base)), auth_(basicAuth(email, token)), http_(std::chrono::seconds(30)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Result<std::string> Client::Do(std::stop_token stop, std::string_view method,
                               const std::string& path, const std::string* body) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.stop = std::move(stop);
  req.max_answer_bytes = kMaxAnswerBytes;
  req.headers.set("Authorization", auth_);
  req.headers.set("Accept", "application/json");
  // Content-Type is set only when a body is passed; the GET of Transitions passes nullptr and
  // sends neither body nor that header.
  if (body) {
    req.body = *body;
    req.headers.set("Content-Type", "application/json");
  }
  auto resp = http_.send(req);
  if (!resp) return std::unexpected(resp.error());
  // 200 to 299 inclusive count as success, so 201 or 204 return their body, and 199 or 300 fail.
  // The message uses path, not req.url.
  if (resp->status < 200 || resp->status > 299) {
    return fail(Errc::upstream, "jira " + req.method + " " + path + ": status " +
                                    std::to_string(resp->status) + ": " + snippet(resp->body));
  }
  // The body is moved out of the response. For a 204 it is empty, so a caller that parses it would
  // fail to decode.
  return std::move(resp->body);
}

// Asks only for the summary and status fields. Each issue becomes key, fields.summary and
// fields.status.name, in the order the answer lists them.
Result<std::vector<Issue>> Client::Search(std::stop_token stop, std::string_view jql) const {
  Value body = Value::object();
  body["jql"] = std::string(jql);
  body["fields"] = Value::array({"summary", "status"});
  std::string text = jsonBody(body);
  auto answer = Do(std::move(stop), "POST", "/rest/api/3/search", &text);
  if (!answer) return std::unexpected(answer.error());
  auto v = json::parse(*answer);
  if (!v) return fail(wrap("jira: decode search", v.error()));
  // The list check runs before the loop, so a bad "issues" returns an error and no partial list.
  if (auto st = ExpectList("jira", At(*v, "issues")); !st) return std::unexpected(st.error());
  std::vector<Issue> out;
  for (const Value& e : Elements(At(*v, "issues"))) {
    const Value& fields = At(e, "fields");
    out.push_back({Text(e, "key"), Text(fields, "summary"), Text(At(fields, "status"), "name")});
  }
  return out;
}

// Wraps the text in the document form {"body":{"type":"doc","version":1,"content":[paragraph]}}.
// The paragraph holds one text node. The answer body is dropped; only failure matters.
Status Client::AddComment(std::stop_token stop, std::string_view key, std::string_view text) const {
  Value node = Value::object();
  node["type"] = "text";
  node["text"] = std::string(text);
  Value paragraph = Value::object();
  paragraph["type"] = "paragraph";
  paragraph["content"] = Value::array({node});
  Value doc = Value::object();
  doc["type"] = "doc";
  doc["version"] = 1;
  doc["content"] = Value::array({paragraph});
  Value body = Value::object();
  body["body"] = doc;
  std::string payload = jsonBody(body);
  auto answer = Do(std::move(stop), "POST",
                   "/rest/api/3/issue/" + url::path_segment(key) + "/comment", &payload);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Example: transitions named "In Progress" with id "21" and "Done" with id "31" give
// {"done":"31","in progress":"21"}. Unlike Search, the list is not checked with ExpectList here.
Result<std::map<std::string, std::string>> Client::Transitions(std::stop_token stop,
                                                               std::string_view key) const {
  auto answer = Do(std::move(stop), "GET",
                   "/rest/api/3/issue/" + url::path_segment(key) + "/transitions", nullptr);
  if (!answer) return std::unexpected(answer.error());
  auto v = json::parse(*answer);
  if (!v) return fail(wrap("jira: decode transitions", v.error()));
  std::map<std::string, std::string> out;
  for (const Value& t : Elements(At(*v, "transitions"))) {
    out[text::ascii_lower(Text(t, "name"))] = Text(t, "id");
  }
  return out;
}

Status Client::Transition(std::stop_token stop, std::string_view key, std::string_view id) const {
  Value body = Value::object();
  // Posts {"transition":{"id":"31"}}, with the id sent as a JSON string.
  body["transition"] = Value{{"id", std::string(id)}};
  std::string payload = jsonBody(body);
  auto answer = Do(std::move(stop), "POST",
                   "/rest/api/3/issue/" + url::path_segment(key) + "/transitions", &payload);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Status Client::TransitionByName(std::stop_token stop, std::string_view key,
                                std::string_view name) const {
  // stop is copied here, not moved, because the Transition call below still needs it.
  auto transitions = Transitions(stop, key);
  if (!transitions) return std::unexpected(transitions.error());
  // Both sides are lower-cased, so "DONE" finds the entry built from "Done".
  auto it = transitions->find(text::ascii_lower(name));
  if (it == transitions->end()) {
    return fail(Errc::not_found,
                "jira: no transition " + fmt::quote(name) + " available on " + std::string(key));
  }
  // Only reached after a match, so a missing name never sends the POST.
  return Transition(std::move(stop), key, it->second);
}

}  // namespace ludra::tracker::jira

namespace ludra::tracker {

namespace {

class JiraProvider final : public Provider {
 public:
  std::string_view Name() const override { return "jira"; }

  Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg) const override {
    // A new Client, and with it a new HTTP client, is built on every call from the current Config.
    auto client = ClientFor(cfg);
    if (!client) return std::unexpected(client.error());
    // The label is put between double quotes as written: the JQL is the setting's own text.
    std::string jql = cfg.query;
    // A non-empty query always wins, and the label is used only when the query is empty. If both
    // are empty, an empty JQL string is sent.
    if (jql.empty() && !cfg.label.empty()) jql = "labels = \"" + cfg.label + "\"";
    auto issues = client->Search(std::move(stop), jql);
    if (!issues) return std::unexpected(issues.error());
    std::vector<Item> out;
    // The Jira issue key becomes the item id, which AddComment and SetStatus later take back as
    // key.
    for (jira::Issue& i : *issues) out.push_back({i.key, i.summary, i.status});
    return out;
  }

  Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                    std::string_view text) const override {
    auto client = ClientFor(cfg);
    if (!client) return std::unexpected(client.error());
    return client->AddComment(std::move(stop), id, text);
  }

  // The word names a transition, not a status.
  Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                   std::string_view status) const override {
    auto client = ClientFor(cfg);
    if (!client) return std::unexpected(client.error());
    // The status word is used as a transition name, so it matches ignoring ASCII case and costs a
    // GET of the transitions, then a POST.
    return client->TransitionByName(std::move(stop), id, status);
  }

 private:
  // BaseOf gets no default URL here, unlike the Linear and monday calls, which pass one.
  static Result<jira::Client> ClientFor(const Config& cfg) {
    auto base = BaseOf("jira", cfg.base_url);
    if (!base) return std::unexpected(base.error());
    return jira::Client(*base, cfg.email, cfg.token);
  }
};

}  // namespace

std::unique_ptr<Provider> MakeJira() { return std::make_unique<JiraProvider>(); }

}  // namespace ludra::tracker
