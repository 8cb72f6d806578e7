// The tracker settings endpoints: one issue tracker per project, its provider checked against the
// tracker registry. No answer ever holds the stored token, nor a password in the base address.
#include <string>

#include "api/handler.h"
#include "api/respond.h"
#include "base/url.h"
#include "records/integrations.h"
#include "tracker/http.h"
#include "tracker/tracker.h"

namespace ludra::api {

namespace {

std::string ProjectOf(std::string project) { return project.empty() ? "default" : project; }

json::Value SupportedList() {
  json::Value list = json::Value::array();
  for (const std::string& name : tracker::Supported()) list.push_back(name);
  return list;
}

}  // namespace

void setTracker(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::TrackerConfig cfg;
  if (auto st = readJSON(r, cfg); !st) {
    writeError(w, 400, st.error().message);
    return;
  }
  cfg.project = ProjectOf(cfg.project);
  if (!tracker::Get(cfg.provider)) {
    std::string names;
    for (const std::string& name : tracker::Supported()) {
      names += (names.empty() ? "" : ", ") + name;
    }
    writeError(w, 400, "unknown tracker provider; supported: " + names);
    return;
  }
  // Refused here too, so a setting that would send its token to a guessed address is never kept.
  if (!cfg.base_url.empty()) {
    if (auto base = tracker::BaseOf(cfg.provider, cfg.base_url); !base) {
      writeError(w, 400, base.error().message);
      return;
    }
  }
  if (auto st = store(r).SetTrackerConfig(cfg); !st) {
    writeError(w, 400, st.error().message);
    return;
  }
  json::Value answer = json::Value::object();
  answer["project"] = cfg.project;
  answer["provider"] = cfg.provider;
  answer["baseUrl"] = url::without_password(cfg.base_url);
  writeJSON(w, 200, answer);
}

void getTracker(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string project = ProjectOf(r.query("project"));
  auto cfg = store(r).GetTrackerConfig(project);
  if (!cfg) {
    writeError(w, 500, cfg.error().message);
    return;
  }
  json::Value answer = json::Value::object();
  answer["configured"] = cfg->has_value();
  answer["project"] = project;
  answer["supported"] = SupportedList();
  if (*cfg) {
    const records::TrackerConfig& c = **cfg;
    answer["provider"] = c.provider;
    answer["baseUrl"] = url::without_password(c.base_url);
    answer["email"] = c.email;
    answer["query"] = c.query;
    answer["label"] = c.label;
    answer["statusStart"] = c.status_start;
    answer["statusDone"] = c.status_done;
  }
  writeJSON(w, 200, answer);
}

void deleteTracker(const Settings&, net::Request& r, net::ResponseWriter& w) {
  if (auto st = store(r).DeleteTrackerConfig(ProjectOf(r.query("project"))); !st) {
    writeError(w, 500, st.error().message);
    return;
  }
  w.set_status(204);
}

}  // namespace ludra::api
