// Governance: projects and their protocols, each project's data policy, budget and land policy,
// the coordinator-wide frontier mode, and on-demand backups of the database.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "api/handler.h"
#include "api/party.h"
#include "api/rate_limiter.h"
#include "api/respond.h"
#include "base/fmt.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "net/places.h"
#include "records/auth.h"
#include "records/land.h"
#include "records/project.h"

namespace ludra::api {

namespace {

// Bodies the handlers read.
struct NameBody {
  std::string name;

  static constexpr auto json_fields() { return std::tuple{json::field("name", &NameBody::name)}; }
};

struct ContentBody {
  std::string content;

  static constexpr auto json_fields() {
    return std::tuple{json::field("content", &ContentBody::content)};
  }
};

// The body of "POST /frontier" and the answer of both frontier routes.
struct FrontierState {
  std::string mode;

  static constexpr auto json_fields() {
    return std::tuple{json::field("mode", &FrontierState::mode)};
  }
};

// Answers the handlers build: their keys are written in ascending byte order, as for any object
// that is not a stored record.
struct ProtocolAnswer {
  std::string content;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("content", &ProtocolAnswer::content),
        json::field("project", &ProtocolAnswer::project),
    };
  }
};

struct PolicySetAnswer {
  bool local_only = false;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("localOnly", &PolicySetAnswer::local_only),
        json::field("project", &PolicySetAnswer::project),
    };
  }
};

struct PolicyAnswer {
  bool configured = false;
  bool local_only = false;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("configured", &PolicyAnswer::configured),
        json::field("localOnly", &PolicyAnswer::local_only),
        json::field("project", &PolicyAnswer::project),
    };
  }
};

struct BudgetSetAnswer {
  double monthly_limit = 0;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("monthlyLimit", &BudgetSetAnswer::monthly_limit),
        json::field("project", &BudgetSetAnswer::project),
    };
  }
};

// A project without a budget is answered with these two keys and no others.
struct NoBudgetAnswer {
  bool configured = false;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("configured", &NoBudgetAnswer::configured),
        json::field("project", &NoBudgetAnswer::project),
    };
  }
};

struct BudgetAnswer {
  int64_t alert_pct = 0;
  bool configured = true;
  bool hard_stop = false;
  double monthly_limit = 0;
  double pct_used = 0;
  std::string project;
  double spent_mtd = 0;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("alertPct", &BudgetAnswer::alert_pct),
        json::field("configured", &BudgetAnswer::configured),
        json::field("hardStop", &BudgetAnswer::hard_stop),
        json::field("monthlyLimit", &BudgetAnswer::monthly_limit),
        json::field("pctUsed", &BudgetAnswer::pct_used),
        json::field("project", &BudgetAnswer::project),
        json::field("spentMTD", &BudgetAnswer::spent_mtd),
    };
  }
};

struct LandPolicySetAnswer {
  int64_t min_approvers = 0;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("minApprovers", &LandPolicySetAnswer::min_approvers),
        json::field("project", &LandPolicySetAnswer::project),
    };
  }
};

struct LandPolicyAnswer {
  records::StrList allowed_landers;  // null when none is stored, or it was stored empty
  bool configured = false;
  int64_t min_approvers = 0;
  std::string project;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("allowedLanders", &LandPolicyAnswer::allowed_landers),
        json::field("configured", &LandPolicyAnswer::configured),
        json::field("minApprovers", &LandPolicyAnswer::min_approvers),
        json::field("project", &LandPolicyAnswer::project),
    };
  }
};

struct BackupAnswer {
  std::string path;

  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &BackupAnswer::path)};
  }
};

constexpr std::string_view kDefaultProject = "default";

// The project a reading or deleting route works on: the query's, else "default".
std::string queryProject(const net::Request& r) {
  std::string p = r.query("project");
  return p.empty() ? std::string(kDefaultProject) : p;
}

void defaultProject(std::string& project) {
  if (project.empty()) project = kDefaultProject;
}

// Whether the request's backup joins its user's own rotation, bounded in bytes: everyone's below an
// administrator, with authentication on.
bool UsersBackup(const Settings& cfg, const net::Request& r) { return PartyBounded(cfg, r); }

// How many backups a request keeps. Only an administrator (or anyone, with authentication off)
// chooses: the backup route is open to every user, and a small "keep" would otherwise let any of
// them delete the other users' backups, and a large one fill the disk. A user's backups keep the
// server's count, whatever was asked, and it applies to that user's own rotation only: an
// administrator's backups, and other users', are never theirs to prune.
int64_t backupKeep(const Settings& cfg, const net::Request& r) {
  if (UsersBackup(cfg, r)) return std::max<int64_t>(cfg.backup_keep, 0);
  int64_t keep = cfg.backup_keep;
  if (auto asked = QueryInt(r.query("keep"))) keep = *asked;
  return keep;
}

}  // namespace

// ---- projects and protocols ----

void createProject(const Settings&, net::Request& r, net::ResponseWriter& w) {
  NameBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  if (body.name.empty()) return writeError(w, 400, "missing name");
  if (auto st = store(r).CreateProject(body.name); !st) {
    return writeError(w, 500, st.error().message);
  }
  w.set_status(204);
}

void listProjects(const Settings&, net::Request& r, net::ResponseWriter& w) {
  auto list = store(r).ListProjects();
  if (!list) return writeError(w, 500, list.error().message);
  writeJSON(w, 200, *list);
}

void getProtocol(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string project = r.query("project");
  if (project.empty()) return writeError(w, 400, "missing project");
  auto content = store(r).GetProtocol(project);
  if (!content) return writeError(w, 500, content.error().message);
  writeJSON(w, 200, ProtocolAnswer{std::move(*content), std::move(project)});
}

void setProtocol(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string project = r.query("project");
  if (project.empty()) return writeError(w, 400, "missing project");
  ContentBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  if (auto st = store(r).SetProtocol(project, body.content); !st) {
    return writeError(w, 500, st.error().message);
  }
  w.set_status(204);
}

// ---- data policy ----

void setPolicy(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::ProjectPolicy policy;
  if (auto rd = readJSON(r, policy); !rd) return writeError(w, 400, rd.error().message);
  defaultProject(policy.project);
  if (auto st = store(r).SetProjectPolicy(policy); !st) {
    return writeError(w, 400, st.error().message);
  }
  writeJSON(w, 200, PolicySetAnswer{policy.local_only, policy.project});
}

void getPolicy(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string project = queryProject(r);
  auto policy = store(r).GetProjectPolicy(project);
  if (!policy) return writeError(w, 500, policy.error().message);
  PolicyAnswer answer{policy->has_value(), policy->has_value() && (*policy)->local_only, project};
  writeJSON(w, 200, answer);
}

void deletePolicy(const Settings&, net::Request& r, net::ResponseWriter& w) {
  if (auto st = store(r).DeleteProjectPolicy(queryProject(r)); !st) {
    return writeError(w, 500, st.error().message);
  }
  w.set_status(204);
}

// ---- budgets ----

void setBudget(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::Budget budget;
  if (auto rd = readJSON(r, budget); !rd) return writeError(w, 400, rd.error().message);
  defaultProject(budget.project);
  if (auto st = store(r).SetBudget(budget); !st) return writeError(w, 400, st.error().message);
  writeJSON(w, 200, BudgetSetAnswer{budget.monthly_limit, budget.project});
}

void getBudget(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string project = queryProject(r);
  store::Store& s = store(r);
  auto budget = s.GetBudget(project);
  if (!budget) return writeError(w, 500, budget.error().message);
  if (!budget->has_value()) return writeJSON(w, 200, NoBudgetAnswer{false, project});
  auto spent = s.SpendForProjectMTD(project);
  if (!spent) return writeError(w, 500, spent.error().message);
  const records::Budget& b = **budget;
  BudgetAnswer answer;
  answer.alert_pct = b.alert_pct;
  answer.hard_stop = b.hard_stop;
  answer.monthly_limit = b.monthly_limit;
  answer.pct_used = b.monthly_limit > 0 ? *spent / b.monthly_limit * 100 : 0;
  answer.project = project;
  answer.spent_mtd = *spent;
  writeJSON(w, 200, answer);
}

void deleteBudget(const Settings&, net::Request& r, net::ResponseWriter& w) {
  if (auto st = store(r).DeleteBudget(queryProject(r)); !st) {
    return writeError(w, 500, st.error().message);
  }
  w.set_status(204);
}

// ---- land policy ----

void setLandPolicy(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::LandPolicy policy;
  if (auto rd = readJSON(r, policy); !rd) return writeError(w, 400, rd.error().message);
  defaultProject(policy.project);
  if (auto st = store(r).SetLandPolicy(policy); !st) {
    return writeError(w, 400, st.error().message);
  }
  writeJSON(w, 200, LandPolicySetAnswer{policy.min_approvers, policy.project});
}

void getLandPolicy(const Settings&, net::Request& r, net::ResponseWriter& w) {
  std::string project = queryProject(r);
  auto policy = store(r).GetLandPolicy(project);
  if (!policy) return writeError(w, 500, policy.error().message);
  LandPolicyAnswer answer;
  answer.project = project;
  if (policy->has_value()) {
    answer.configured = true;
    answer.min_approvers = (*policy)->min_approvers;
    answer.allowed_landers = (*policy)->allowed_landers;
  }
  writeJSON(w, 200, answer);
}

void deleteLandPolicy(const Settings&, net::Request& r, net::ResponseWriter& w) {
  if (auto st = store(r).DeleteLandPolicy(queryProject(r)); !st) {
    return writeError(w, 500, st.error().message);
  }
  w.set_status(204);
}

// ---- frontier mode: always the main database's, whichever tenant asks ----

void getFrontier(const Settings& cfg, net::Request&, net::ResponseWriter& w) {
  auto mode = cfg.main_store->FrontierMode();
  if (!mode) return writeError(w, 500, mode.error().message);
  writeJSON(w, 200, FrontierState{std::move(*mode)});
}

void setFrontier(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  FrontierState body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  std::string mode(text::trim_space(body.mode));
  if (auto st = cfg.main_store->SetFrontierMode(mode); !st) {
    return writeError(w, 400, st.error().message);
  }
  writeJSON(w, 200, FrontierState{std::move(mode)});
}

// ---- backups ----

namespace {

// A user's backups each copy the whole database: a run of them, then one every five minutes.
constexpr double kUserBackupsBurst = 32;
constexpr double kUserBackupsPerSecond = 1.0 / 300;

RateLimiter& UserBackups() {
  static auto* limiter = new RateLimiter(kUserBackupsPerSecond, kUserBackupsBurst);
  return *limiter;
}

}  // namespace

void backup(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  // Each database keeps its backups beside itself (for the main one, the server's backups
  // folder), so one tenant's retention never removes another's backups.
  const bool users = UsersBackup(cfg, r);
  store::Store& st = store(r);
  net::ShareHolder holder = HolderOf(r);
  double wait = 0;
  if (users &&
      !UserBackups().Allow(holder.principal.empty() ? holder.address : holder.principal, &wait)) {
    w.headers().set("Retry-After", std::to_string(static_cast<int64_t>(wait) + 1));
    return writeError(w, 429,
                      "backup limit: a user makes at most 32 backups in a row, then one "
                      "every 5 minutes");
  }
  // One copy at a time per database: the next waits its turn, an administrator's first.
  net::Place::Claim turn =
      net::PlaceFor(net::PlaceKind::backup, st.Path())->take(holder, users ? 0 : 1);
  if (turn.held == nullptr) {
    w.headers().set("Retry-After", "5");
    return writeError(w, net::RefusalStatus(turn.refusal),
                      "backup: another backup of this database is running");
  }
  // Each user's backups rotate among their own: one user's never push out another's.
  auto file =
      st.Backup(backupKeep(cfg, r), users ? store::BackupParty::user : store::BackupParty::admin,
                PartyOf(PrincipalFrom(r)));
  if (!file && file.error().code == Errc::unavailable) {
    // Another copy of this database outside the requests' turns.
    w.headers().set("Retry-After", "5");
    return writeError(w, 429, file.error().message);
  }
  if (!file) return writeFailure(w, "backup", file.error(), 500);
  // The copy looked at the file first: once it is gone, this says so at once.
  if (!st.Writable()) {
    log::line("backup: the database file " + fmt::quote(st.Path()) +
              " is gone; the open database was saved to " + fmt::quote(*file) + ". " +
              store::RestoreSteps(st.Path()));
  }
  // A user learns the backup's name; where the server keeps it is the operators' business.
  writeJSON(w, 200, BackupAnswer{users ? path::base(*file) : std::move(*file)});
}

}  // namespace ludra::api
