// Linear issues over GraphQL. Every text put into a query goes in as a string literal.
#include "base/fmt.h"
#include "tracker/http.h"
#include "tracker/providers.h"

namespace ludra::tracker {

namespace {

using json::Value;

// Returns the configured base URL checked by BaseOf, or the public GraphQL endpoint as the
// default. The whole URL is the endpoint; no path is appended later.
Result<std::string> LinearEndpoint(const Config& cfg) {
  return BaseOf("linear", cfg.base_url, "https://api.linear.app/graphql", false);
}

// The token is sent as the whole Authorization value, with no "Bearer " prefix.
AuthHook LinearAuth(const Config& cfg) { return SetHeaders({{"Authorization", cfg.token}}); }

class LinearProvider final : public Provider {
 public:
  std::string_view Name() const override { return "linear"; }

  Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg) const override {
    auto endpoint = LinearEndpoint(cfg);
    if (!endpoint) return std::unexpected(endpoint.error());
    std::string filter;
    if (!cfg.label.empty()) {
      // Only with a label: e.g. label "bug" gives "query { issues(filter: { labels: { name: { eq:
      // " + gqlStr("bug") + " } } }) { nodes ... } }". With no label the query has no arguments at
      // all.
      filter = "(filter: { labels: { name: { eq: " + gqlStr(cfg.label) + " } } })";
    }
    Value data;
    auto st = graphQL(std::move(stop), *endpoint,
                      "query { issues" + filter + " { nodes { id title state { name } } } }", &data,
                      LinearAuth(cfg));
    if (!st) return std::unexpected(st.error());
    // The nodes list is checked before the loop, so a bad answer fails with no partial result.
    if (auto list = ExpectList("linear", At(At(data, "issues"), "nodes")); !list) {
      return std::unexpected(list.error());
    }
    std::vector<Item> out;
    for (const Value& n : Elements(At(At(data, "issues"), "nodes"))) {
      // The item id is Linear's internal id field, and AddComment and SetStatus pass that same
      // value as issueId and id.
      out.push_back({Text(n, "id"), Text(n, "title"), Text(At(n, "state"), "name")});
    }
    return out;
  }

  Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                    std::string_view text) const override {
    auto endpoint = LinearEndpoint(cfg);
    if (!endpoint) return std::unexpected(endpoint.error());
    // dest is nullptr, so the data part of the answer is not read, and only graphQL's own checks
    // decide success.
    return graphQL(std::move(stop), *endpoint,
                   "mutation { commentCreate(input: { issueId: " + gqlStr(id) +
                       ", body: " + gqlStr(text) + " }) { success } }",
                   nullptr, LinearAuth(cfg));
  }

  // Two requests: the state named exactly by the word (the first listed, over every team), then
  // the move.
  Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                   std::string_view status) const override {
    auto endpoint = LinearEndpoint(cfg);
    if (!endpoint) return std::unexpected(endpoint.error());
    Value data;
    // stop is copied, not moved, because the second request below still needs it.
    auto st = graphQL(stop, *endpoint,
                      "query { workflowStates(filter: { name: { eq: " + gqlStr(status) +
                          " } }) { nodes { id } } }",
                      &data, LinearAuth(cfg));
    if (!st) return st;
    // Only nodes[0] is used. When several teams have a state of that exact name, the one the
    // server lists first is chosen.
    const Value& nodes = Elements(At(At(data, "workflowStates"), "nodes"));
    if (nodes.empty()) {
      return fail(Errc::not_found, "linear: no workflow state named " + fmt::quote(status));
    }
    // The state id found above goes in through gqlStr like every other text, so a two-step move
    // sends two separate requests with no check in between.
    return graphQL(std::move(stop), *endpoint,
                   "mutation { issueUpdate(id: " + gqlStr(id) +
                       ", input: { stateId: " + gqlStr(Text(nodes[0], "id")) + " }) { success } }",
                   nullptr, LinearAuth(cfg));
  }
};

}  // namespace

std::unique_ptr<Provider> MakeLinear() { return std::make_unique<LinearProvider>(); }

}  // namespace ludra::tracker
