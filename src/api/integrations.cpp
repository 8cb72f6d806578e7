// Integration settings: each project's forge and the default forge, the notification targets and
// their test alert. No answer ever carries a stored token or a forge address's password, and a
// target's address is shown only as scheme and host, since for Slack and Teams the address itself
// is the credential.
#include "records/integrations.h"

#include <string>
#include <tuple>
#include <vector>

#include "api/handler.h"
#include "api/respond.h"
#include "base/url.h"
#include "forge/forge.h"
#include "notify/notify.h"

namespace ludra::api {

namespace {

// The project every handler falls back to when a request names none, so a request without a
// project and one naming "default" read and write the same records.
constexpr std::string_view kDefaultProject = "default";

// Takes the name by value so a body field can be moved in; an empty name becomes "default" ("" →
// "default", "web" → "web").
std::string ProjectOf(std::string project) {
  return project.empty() ? std::string(kDefaultProject) : project;
}
// A missing or empty ?project= query parameter is read as the default project.
std::string QueryProject(const net::Request& r) { return ProjectOf(r.query("project")); }

// Joins names with ", " for error texts, e.g. {"a", "b", "c"} → "a, b, c"; the separator goes in
// only once out holds something, so an empty list gives "".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Answers the handlers build: keys in ascending byte order.
struct ForgeSetAnswer {
  std::string project, provider, repo;
  static constexpr auto json_fields() {
    return std::tuple{json::field("project", &ForgeSetAnswer::project),
                      json::field("provider", &ForgeSetAnswer::provider),
                      json::field("repo", &ForgeSetAnswer::repo)};
  }
};

// What getForge answers for a stored project forge. The configured flag is what tells it apart
// from NoForgeAnswer, so a client reads that key first. server_url is filled only with the
// password stripped, and the stored token has no field here at all.
struct ForgeAnswer {
  bool configured = true;
  std::string project, provider, repo, server_url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("configured", &ForgeAnswer::configured),
                      json::field("project", &ForgeAnswer::project),
                      json::field("provider", &ForgeAnswer::provider),
                      json::field("repo", &ForgeAnswer::repo),
                      json::field("serverUrl", &ForgeAnswer::server_url)};
  }
};

// The answer when a project has no forge record: configured false, plus the providers
// forge::Supported() names, so a client can offer them.
struct NoForgeAnswer {
  bool configured = false;
  std::string project;
  std::vector<std::string> supported;
  static constexpr auto json_fields() {
    return std::tuple{json::field("configured", &NoForgeAnswer::configured),
                      json::field("project", &NoForgeAnswer::project),
                      json::field("supported", &NoForgeAnswer::supported)};
  }
};

struct DefaultForgeSetAnswer {
  std::string owner, provider, server_url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("owner", &DefaultForgeSetAnswer::owner),
                      json::field("provider", &DefaultForgeSetAnswer::provider),
                      json::field("serverUrl", &DefaultForgeSetAnswer::server_url)};
  }
};

struct DefaultForgeAnswer {
  bool configured = true;
  std::string owner, provider, server_url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("configured", &DefaultForgeAnswer::configured),
                      json::field("owner", &DefaultForgeAnswer::owner),
                      json::field("provider", &DefaultForgeAnswer::provider),
                      json::field("serverUrl", &DefaultForgeAnswer::server_url)};
  }
};

struct NoDefaultForgeAnswer {
  bool configured = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("configured", &NoDefaultForgeAnswer::configured)};
  }
};

// The body setGitHub reads. Its token is stored but, unlike repo and project, is never copied into
// GitHubAnswer.
struct GitHubBody {
  std::string project, repo, token;
  static constexpr auto json_fields() {
    return std::tuple{json::field("project", &GitHubBody::project),
                      json::field("repo", &GitHubBody::repo),
                      json::field("token", &GitHubBody::token)};
  }
};

struct GitHubAnswer {
  std::string project, repo;
  static constexpr auto json_fields() {
    return std::tuple{json::field("project", &GitHubAnswer::project),
                      json::field("repo", &GitHubAnswer::repo)};
  }
};

struct NotifySetAnswer {
  std::string project, target, url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("project", &NotifySetAnswer::project),
                      json::field("target", &NotifySetAnswer::target),
                      json::field("url", &NotifySetAnswer::url)};
  }
};

struct NotifyTargetAnswer {
  std::string channel;
  bool has_token = false;
  std::string min_severity, recipients, target, url;
  static constexpr auto json_fields() {
    return std::tuple{json::field("channel", &NotifyTargetAnswer::channel),
                      json::field("hasToken", &NotifyTargetAnswer::has_token),
                      json::field("minSeverity", &NotifyTargetAnswer::min_severity),
                      json::field("recipients", &NotifyTargetAnswer::recipients),
                      json::field("target", &NotifyTargetAnswer::target),
                      json::field("url", &NotifyTargetAnswer::url)};
  }
};

struct NotifyListAnswer {
  std::string project;
  std::vector<std::string> supported;
  std::vector<NotifyTargetAnswer> targets;
  static constexpr auto json_fields() {
    return std::tuple{json::field("project", &NotifyListAnswer::project),
                      json::field("supported", &NotifyListAnswer::supported),
                      json::field("targets", &NotifyListAnswer::targets)};
  }
};

struct TestResult {
  std::string error;  // only on a failed send
  std::string status;
  std::string target;
  static constexpr auto json_fields() {
    return std::tuple{json::field_omitempty("error", &TestResult::error),
                      json::field("status", &TestResult::status),
                      json::field("target", &TestResult::target)};
  }
};

// sent is the number of targets the test tried, not the number that succeeded; each one's outcome
// is in results.
struct TestAnswer {
  std::string project;
  std::vector<TestResult> results;
  int64_t sent = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("project", &TestAnswer::project),
                      json::field("results", &TestAnswer::results),
                      json::field("sent", &TestAnswer::sent)};
  }
};

// Builds notify::Config positionally from the stored target, token included, so the order here
// must follow Config's members; the token leaves this file only through the sender.
notify::Config SenderConfig(const records::NotifyTarget& t) {
  return notify::Config{t.target, t.url, t.token, t.channel, t.recipients, t.min_severity};
}

}  // namespace

// Reads the body, fills in the default project and stores it. A store refusal is answered 400, as
// invalid input rather than a server fault. The answer names "forgejo" for an empty provider while
// cfg is stored as read, and it carries no server address or token.
void setForge(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::ForgeConfig cfg;
  if (auto rd = readJSON(r, cfg); !rd) return writeError(w, 400, rd.error().message);
  cfg.project = ProjectOf(std::move(cfg.project));
  if (auto st = store(r).SetForgeConfig(cfg); !st) return writeError(w, 400, st.error().message);
  std::string provider = cfg.provider.empty() ? "forgejo" : cfg.provider;
  writeJSON(w, 200, ForgeSetAnswer{cfg.project, provider, cfg.repo});
}

void getForge(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string project = QueryProject(r);
  auto cfg = store(r).GetForgeConfig(project);
  // cfg is a Result holding an optional: !cfg is a failed read (500), and !*cfg below is a project
  // with no record.
  if (!cfg) return writeError(w, 500, cfg.error().message);
  if (!*cfg) return writeJSON(w, 200, NoForgeAnswer{false, project, forge::Supported()});
  const records::ForgeConfig& c = **cfg;
  writeJSON(w, 200,
            ForgeAnswer{true, c.project, c.provider, c.repo, url::without_password(c.server_url)});
}

// Answers 204 with no body on success; only a failure reported by the store becomes an error
// (500).
void deleteForge(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto st = store(r).DeleteForgeConfig(QueryProject(r));
  if (!st) return writeError(w, 500, st.error().message);
  w.set_status(204);
}

// Like setForge but for the store-wide default. Its answer does echo the server address, so the
// address goes through without_password first.
void setForgeDefault(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::DefaultForge d;
  if (auto rd = readJSON(r, d); !rd) return writeError(w, 400, rd.error().message);
  if (auto st = store(r).SetDefaultForge(d); !st) return writeError(w, 400, st.error().message);
  std::string provider = d.provider.empty() ? "forgejo" : d.provider;
  writeJSON(w, 200, DefaultForgeSetAnswer{d.owner, provider, url::without_password(d.server_url)});
}

void getForgeDefault(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto d = store(r).GetDefaultForge();
  if (!d) return writeError(w, 500, d.error().message);
  // With no default stored, the answer carries configured false alone.
  if (!*d) return writeJSON(w, 200, NoDefaultForgeAnswer{});
  writeJSON(w, 200,
            DefaultForgeAnswer{true, (*d)->owner, (*d)->provider,
                               url::without_password((*d)->server_url)});
}

void setGitHub(const Settings&, net::Request& r, net::ResponseWriter& w) {
  GitHubBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  // A missing project in the body goes to the default project, as in setForge.
  std::string project = ProjectOf(std::move(body.project));
  // An empty server address sends the provider to the public GitHub service.
  records::ForgeConfig cfg{project, "github", "", body.repo, body.token};
  // The record is stored with its provider fixed to "github" whatever the body says. The answer
  // below repeats only project and repo.
  if (auto st = store(r).SetForgeConfig(cfg); !st) return writeError(w, 400, st.error().message);
  writeJSON(w, 200, GitHubAnswer{project, body.repo});
}

void setNotify(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::NotifyTarget t;
  if (auto rd = readJSON(r, t); !rd) return writeError(w, 400, rd.error().message);
  t.project = ProjectOf(std::move(t.project));
  // The target name is checked against the known senders before anything is stored, so an unknown
  // name is never written. The 400 lists the choices, e.g. "unknown notify target; supported: a,
  // b".
  if (notify::Get(t.target) == nullptr) {
    return writeError(w, 400,
                      "unknown notify target; supported: " + JoinNames(notify::Supported()));
  }
  if (auto st = store(r).SetNotifyTarget(t); !st) return writeError(w, 400, st.error().message);
  // The answer echoes the address only through MaskedURL, never as it was sent.
  writeJSON(w, 200, NotifySetAnswer{t.project, t.target, records::MaskedURL(t.url)});
}

void getNotify(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string project = QueryProject(r);
  auto targets = store(r).ListNotifyTargets(project);
  if (!targets) return writeError(w, 500, targets.error().message);
  NotifyListAnswer answer{project, notify::Supported(), {}};
  for (const records::NotifyTarget& t : *targets) {
    // hasToken reports only whether a token is stored, and the address is masked, so listing
    // targets reveals neither credential.
    answer.targets.push_back(NotifyTargetAnswer{t.channel, !t.token.empty(), t.min_severity,
                                                t.recipients, t.target, records::MaskedURL(t.url)});
  }
  writeJSON(w, 200, answer);
}

void deleteNotify(const Settings&, net::Request& r, net::ResponseWriter& w) {
  // Both the project and the target to remove come from the query string; only a store failure is
  // answered as an error (500), otherwise 204.
  auto st = store(r).DeleteNotifyTarget(QueryProject(r), r.query("target"));
  if (!st) return writeError(w, 500, st.error().message);
  w.set_status(204);
}

// Sends one fixed test event to each stored target of the project, one after another. A failing
// target is recorded and the loop goes on to the next. The answer is 200 even when every send
// fails; a project with no targets answers sent 0 and empty results.
void testNotify(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string project = QueryProject(r);
  auto targets = store(r).ListNotifyTargets(project);
  if (!targets) return writeError(w, 500, targets.error().message);
  // The same event goes to every target, and only the project field depends on the request.
  const notify::Event event{"test",
                            "LudraVarn test alert",
                            "If you can read this, notifications are wired up correctly.",
                            project,
                            "",
                            "info"};
  // sent is set up front from the target count, e.g. three targets with one failure answer sent 3
  // and one result whose status is "error".
  TestAnswer answer{project, {}, static_cast<int64_t>(targets->size())};
  for (const records::NotifyTarget& t : *targets) {
    // Each result starts as "ok" and is changed only when Send reports a failure.
    TestResult result{"", "ok", t.target};
    // Send's texts show a target's address only as scheme and host, and never its token.
    if (auto st = notify::Send(r.stop_token(), SenderConfig(t), event); !st) {
      result.status = "error";
      result.error = st.error().message;
    }
    answer.results.push_back(std::move(result));
  }
  writeJSON(w, 200, answer);
}

}  // namespace ludra::api
