// Shortcut stories: states are looked up in the workflows on every search and move.
#include <map>

#include "base/fmt.h"
#include "base/url.h"
#include "tracker/http.h"
#include "tracker/providers.h"

namespace ludra::tracker {

namespace {

using json::Value;

// The state names and ids from every workflow, mapped in both directions.
struct States {
  std::map<std::string, std::string> name_by_id;
  // The id is kept as a JSON value so the PUT sends it in the type the service gave.
  std::map<std::string, Value> id_by_name;  // the id as the answer wrote it, a number
};

AuthHook ShortcutAuth(const Config& cfg) { return SetHeaders({{"Shortcut-Token", cfg.token}}); }

Result<std::string> ShortcutBase(const Config& cfg) {
  return BaseOf("shortcut", cfg.base_url, "https://api.app.shortcut.com/api/v3");
}

// Every state of every workflow; a later workflow's state of the same name or id wins.
Result<States> ShortcutStates(std::stop_token stop, const Config& cfg, const std::string& base) {
  // Each call costs one GET /workflows request. Nothing is cached between calls.
  Value answer;
  if (auto st = httpJSON(std::move(stop), "GET", base + "/workflows", nullptr, &answer,
                         ShortcutAuth(cfg));
      !st) {
    return std::unexpected(st.error());
  }
  States s;
  for (const Value& wf : Elements(answer)) {
    for (const Value& state : Elements(At(wf, "states"))) {
      // Both maps are overwritten per entry, so the last workflow to list a name or id decides it.
      s.name_by_id[Text(state, "id")] = Text(state, "name");
      s.id_by_name[Text(state, "name")] = At(state, "id");
    }
  }
  return s;
}

class ShortcutProvider final : public Provider {
 public:
  std::string_view Name() const override { return "shortcut"; }

  Result<std::vector<Item>> Search(std::stop_token stop, const Config& cfg) const override {
    if (cfg.query.empty()) return fail(Errc::bad_input, "shortcut: query must be the project id");
    auto base = ShortcutBase(cfg);
    if (!base) return std::unexpected(base.error());
    // The stop token is copied here, not moved, because the stories request below uses it again.
    auto states = ShortcutStates(stop, cfg, *base);
    if (!states) return std::unexpected(states.error());
    Value answer;
    if (auto st = httpJSON(std::move(stop), "GET", *base + "/projects/" + cfg.query + "/stories",
                           nullptr, &answer, ShortcutAuth(cfg));
        !st) {
      return std::unexpected(st.error());
    }
    if (auto st = ExpectList("shortcut", answer); !st) return std::unexpected(st.error());
    std::vector<Item> out;
    for (const Value& e : Elements(answer)) {
      // The story's state id is looked up in the map built from the workflows. An id not found
      // there leaves the item's status empty.
      auto it = states->name_by_id.find(Text(e, "workflow_state_id"));
      out.push_back(
          {Text(e, "id"), Text(e, "name"), it == states->name_by_id.end() ? "" : it->second});
    }
    return out;
  }

  Status AddComment(std::stop_token stop, const Config& cfg, std::string_view id,
                    std::string_view text) const override {
    auto base = ShortcutBase(cfg);
    if (!base) return std::unexpected(base.error());
    Value body = Value{{"text", std::string(text)}};
    return httpJSON(std::move(stop), "POST",
                    *base + "/stories/" + url::path_segment(id) + "/comments", &body, nullptr,
                    ShortcutAuth(cfg));
  }

  Status SetStatus(std::stop_token stop, const Config& cfg, std::string_view id,
                   std::string_view status) const override {
    auto base = ShortcutBase(cfg);
    if (!base) return std::unexpected(base.error());
    // The workflows are fetched again on every status change.
    auto states = ShortcutStates(stop, cfg, *base);
    if (!states) return std::unexpected(states.error());
    // Names match exactly: "done" does not find a state named "Done".
    auto it = states->id_by_name.find(std::string(status));
    if (it == states->id_by_name.end()) {
      return fail(Errc::not_found, "shortcut: no workflow state named " + fmt::quote(status));
    }
    Value body = Value::object();
    // The id is sent exactly as the workflows answer gave it.
    body["workflow_state_id"] = it->second;
    return httpJSON(std::move(stop), "PUT", *base + "/stories/" + url::path_segment(id), &body,
                    nullptr, ShortcutAuth(cfg));
  }
};

}  // namespace

std::unique_ptr<Provider> MakeShortcut() { return std::make_unique<ShortcutProvider>(); }

}  // namespace ludra::tracker
