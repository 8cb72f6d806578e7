// Bug reports and feature requests. When a report's project has a forge, a new report is mirrored
// into a forge issue and each status change opens or closes it; mirroring is best effort, so a
// forge failure is logged and never fails the request.
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>

#include "api/handler.h"
#include "api/party.h"
#include "api/provider_calls.h"
#include "api/respond.h"
#include "base/log.h"
#include "forge/forge.h"
#include "records/report.h"

namespace ludra::api {

namespace {

// Answers the handlers build: keys in ascending byte order.
struct CreatedAnswer {
  std::string gh_url, id;
  static constexpr auto json_fields() {
    return std::tuple{json::field("ghUrl", &CreatedAnswer::gh_url),
                      json::field("id", &CreatedAnswer::id)};
  }
};

struct StatusBody {
  std::string status;
  static constexpr auto json_fields() {
    return std::tuple{json::field("status", &StatusBody::status)};
  }
};

struct StatusAnswer {
  std::string gh_synced, status;
  static constexpr auto json_fields() {
    return std::tuple{json::field("ghSynced", &StatusAnswer::gh_synced),
                      json::field("status", &StatusAnswer::status)};
  }
};

// The address a forge setting calls, by which its waiting requests are counted.
std::string ForgeAddress(const forge::Config& cfg) {
  if (!cfg.server_url.empty()) return cfg.server_url;
  return "forge:" + cfg.provider;  // a provider's public service
}

// Opens the forge issue of a new report; answers its address, "" when the forge failed (logged).
std::string MirrorReport(std::stop_token stop, store::Store& s, const forge::Config& cfg,
                         const records::Report& report) {
  std::string body = report.body + "\n\n— filed via LudraVarn (report `" + report.id +
                     "`, reporter: " + (report.reporter.empty() ? "anonymous" : report.reporter) +
                     ")";
  auto issue = forge::CreateIssue(std::move(stop), cfg, "[" + report.kind + "] " + report.title,
                                  body, {report.kind});
  if (!issue) {
    log::line("forge mirror for report " + report.id + ": " + log::bounded(issue.error().message));
    return "";
  }
  if (auto st = s.SetReportGitHubURL(report.id, *issue); !st) {
    log::line("link report " + report.id + " to forge issue: " + log::bounded(st.error().message));
  }
  return *issue;
}

// Mirrors a status change to the report's issue; answers the issue's address when the forge took
// the change, else "".
std::string syncReportToGitHub(std::stop_token stop, store::Store& s, const std::string& id,
                               const std::string& status) {
  auto report = s.GetReport(id);
  if (!report || report->gh_url.empty()) return "";
  auto cfg = s.GetForgeConfig(report->project);
  if (!cfg || !*cfg) return "";
  std::string state = "open", reason = "reopened";
  if (status == "done") {
    state = "closed";
    reason = "completed";
  } else if (status == "wontfix") {
    state = "closed";
    reason = "not_planned";
  }
  auto st = forge::SetIssueState(std::move(stop), **cfg, report->gh_url, state, reason);
  if (!st) {
    log::line("sync report " + log::bounded(id) +
              " -> forge issue: " + log::bounded(st.error().message));
    return "";
  }
  return report->gh_url;
}

}  // namespace

void createReport(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::Report report;
  if (auto rd = readJSON(r, report); !rd) return writeError(w, 400, rd.error().message);
  // A signed-in reporter is who the token says, whatever the body claims.
  if (std::string name = PrincipalFrom(r).name; !name.empty()) report.reporter = name;
  if (report.project.empty()) report.project = "default";
  store::Store& s = store(r);
  // Only a few reports at a time wait on one forge: a slow forge must not hold the threads every
  // other request needs. The rest are refused before anything is stored, so they can be sent again.
  auto cfg = s.GetForgeConfig(report.project);
  bool has_forge = cfg && *cfg;
  std::optional<ProviderTurn> turn =
      has_forge ? ProviderTurn::Take(ForgeAddress(**cfg), HolderOf(r)) : std::nullopt;
  if (has_forge && !turn) {
    return writeError(w, 503, ProviderBusy("the project's forge").message);
  }
  auto id = s.CreateReport(report);
  if (!id) return writeError(w, 400, id.error().message);
  report.id = *id;
  std::string issue = has_forge ? MirrorReport(r.stop_token(), s, **cfg, report) : "";
  writeJSON(w, 200, CreatedAnswer{issue, *id});
}

void listReports(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto reports = store(r).ListReports(r.query("kind"), r.query("status"), r.query("project"));
  if (!reports) return writeError(w, 500, reports.error().message);
  writeJSON(w, 200, *reports);
}

void setReportStatus(const Settings&, net::Request& r, net::ResponseWriter& w) {
  StatusBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  std::string id = PathValue(r, "id");
  store::Store& s = store(r);
  if (auto st = s.SetReportStatus(id, body.status); !st) {
    if (st.error().is_not_found()) return writeError(w, 404, "no such report");
    return writeError(w, 400, st.error().message);
  }
  writeJSON(w, 200,
            StatusAnswer{syncReportToGitHub(r.stop_token(), s, id, body.status), body.status});
}

}  // namespace ludra::api
