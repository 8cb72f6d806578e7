// Routes of administration: reports and forge settings, tokens and accounts, the audit log,
// costs and diagnostics, governance settings and integration settings.
#include "base/url.h"
#include "cli/client.h"
#include "cli/client_wire.h"
#include "records/wire.h"

namespace ludra::cli {

namespace {

using wire::OptionalQuery;
using wire::ProjectQuery;
using wire::Wrapped;

// Body of POST /integrations/github. json_fields maps each member to its JSON key, so SetGitHub
// sends {"project", "repo", "token"}, all three always present even when empty.
struct GitHubBody {
  std::string project;
  std::string repo;
  std::string token;
  static constexpr auto json_fields() {
    return std::tuple{json::field("project", &GitHubBody::project),
                      json::field("repo", &GitHubBody::repo),
                      json::field("token", &GitHubBody::token)};
  }
};

// Body of POST /integrations/forge. The wire key of server_url is "serverUrl", not the member's
// name, so renaming the member leaves the request unchanged but changing the key string changes
// what the coordinator receives.
struct ForgeBody {
  std::string project;
  std::string provider;
  std::string server_url;
  std::string repo;
  std::string token;
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("project", &ForgeBody::project),
        json::field("provider", &ForgeBody::provider),
        json::field("serverUrl", &ForgeBody::server_url),
        json::field("repo", &ForgeBody::repo),
        json::field("token", &ForgeBody::token),
    };
  }
};

// Body of POST /accounts/<id>/disable. SetAccountDisabled always sets disabled, so one route both
// disables (true) and re-enables (false) an account.
struct DisabledBody {
  bool disabled = false;
  static constexpr auto json_fields() {
    return std::tuple{json::field("disabled", &DisabledBody::disabled)};
  }
};

// Copies a view into an owned string so the body structs, whose members are std::string, can be
// brace-initialized straight from the string_view arguments.
std::string S(std::string_view s) { return std::string(s); }

}  // namespace

// Posts the report as JSON and accepts only 200. The answer is decoded into an IdAnswer, and only
// its id is returned.
Result<std::string> Client::CreateReport(std::stop_token stop,
                                         const records::Report& report) const {
  records::IdAnswer answer;
  // A failure here, a bad status included, is passed on as DoJSON reports it, with no "create
  // report" prefix, unlike the governance and integration methods further down.
  auto st = DoJSON(std::move(stop), "POST", "/reports", report, &answer, 200);
  if (!st) return fail(st.error());
  return answer.id;
}

// Gets the whole list in memory. DoJSON reads a vector of records as it arrives when
// scan::ListOfRecords accepts it, and falls back to the ordinary reader if the answer is not in
// the plain form, so the result is the same either way.
Result<std::vector<records::Report>> Client::ListReports(std::stop_token stop,
                                                         std::string_view kind,
                                                         std::string_view status,
                                                         std::string_view project) const {
  std::vector<records::Report> reports;
  // Per the header, empty filters are dropped from the query, so all three empty asks for /reports
  // with no filter.
  std::string path =
      "/reports" + OptionalQuery({{"kind", kind}, {"project", project}, {"status", status}});
  auto st = DoJSON(std::move(stop), "GET", path, nullptr, &reports, 200);
  if (!st) return fail(st.error());
  return reports;
}

// Same route and query as the list-returning overload, but through StreamList: each.item gets each
// report as its text arrives. If the answer is not in the plain form, each.restart runs and the
// whole list is given again, so item must tolerate a restart.
Status Client::ListReports(std::stop_token stop, std::string_view kind, std::string_view status,
                           std::string_view project, const Each<records::Report>& each) const {
  return StreamList(
      std::move(stop),
      "/reports" + OptionalQuery({{"kind", kind}, {"project", project}, {"status", status}}), each);
}

// The answer of a 200 is left unread, since out is nullptr. Any other status, 201 or 204 included,
// fails.
Status Client::SetGitHub(std::stop_token stop, std::string_view project, std::string_view repo,
                         std::string_view token) const {
  return DoJSON(std::move(stop), "POST", "/integrations/github",
                GitHubBody{S(project), S(repo), S(token)}, nullptr, 200);
}

// The answer is kept as an untyped JSONObject, so its fields are not checked here. An empty
// project leaves the query out.
Result<JSONObject> Client::GetGitHub(std::stop_token stop, std::string_view project) const {
  JSONObject answer;
  auto st =
      DoJSON(std::move(stop), "GET", "/integrations/github" + OptionalQuery({{"project", project}}),
             nullptr, &answer, 200);
  if (!st) return fail(st.error());
  return answer;
}

Status Client::SetForge(std::stop_token stop, std::string_view project, std::string_view provider,
                        std::string_view server_url, std::string_view repo,
                        std::string_view token) const {
  return DoJSON(std::move(stop), "POST", "/integrations/forge",
                ForgeBody{S(project), S(provider), S(server_url), S(repo), S(token)}, nullptr, 200);
}

// Reads the forge settings of one project, or those without a project filter when project is
// empty, as a JSONObject.
Result<JSONObject> Client::GetForge(std::stop_token stop, std::string_view project) const {
  JSONObject answer;
  auto st =
      DoJSON(std::move(stop), "GET", "/integrations/forge" + OptionalQuery({{"project", project}}),
             nullptr, &answer, 200);
  if (!st) return fail(st.error());
  return answer;
}

// Only 204 counts as success. A coordinator answering 200 to this DELETE would make it fail.
Status Client::DeleteForge(std::stop_token stop, std::string_view project) const {
  return DoJSON(std::move(stop), "DELETE",
                "/integrations/forge" + OptionalQuery({{"project", project}}), nullptr, nullptr,
                204);
}

// DefaultForge is brace-initialized by position, so its members must stay in the order provider,
// server URL, owner, token, or the values land in the wrong fields.
Status Client::SetForgeDefault(std::stop_token stop, std::string_view provider,
                               std::string_view server_url, std::string_view owner,
                               std::string_view token) const {
  records::DefaultForge body{S(provider), S(server_url), S(owner), S(token)};
  return DoJSON(std::move(stop), "POST", "/integrations/forge/default", body, nullptr, 200);
}

// Returns the NewToken the coordinator answers with. Failures are not prefixed with an action
// name.
Result<NewToken> Client::CreateToken(std::stop_token stop, std::string_view name,
                                     std::string_view role, std::string_view project) const {
  NewToken answer;
  auto st = DoJSON(std::move(stop), "POST", "/tokens",
                   records::CreateTokenBody{S(name), S(role), S(project)}, &answer, 200);
  if (!st) return fail(st.error());
  return answer;
}

Result<std::vector<records::TokenInfo>> Client::ListTokens(std::stop_token stop) const {
  std::vector<records::TokenInfo> tokens;
  auto st = DoJSON(std::move(stop), "GET", "/tokens", nullptr, &tokens, 200);
  if (!st) return fail(st.error());
  return tokens;
}

// The id goes through PathSegment, so an id such as "a/b" or ".." stays a single segment under
// /tokens/ instead of reaching another route.
Status Client::RevokeToken(std::stop_token stop, std::string_view id) const {
  return DoJSON(std::move(stop), "DELETE", "/tokens/" + PathSegment(id), nullptr, nullptr, 204);
}

// Username and password travel in the JSON body, not the URL. The created account is decoded from
// a 200 answer.
Result<records::Account> Client::CreateAccount(std::stop_token stop, std::string_view username,
                                               std::string_view password,
                                               std::string_view display_name, std::string_view role,
                                               std::string_view project) const {
  records::Account account;
  records::CreateAccountBody body{S(username), S(password), S(display_name), S(role), S(project)};
  auto st = DoJSON(std::move(stop), "POST", "/accounts", body, &account, 200);
  // wrap prefixes the error with "create account", so the message names the action as well as the
  // method, path and status.
  if (!st) return fail(wrap("create account", st.error()));
  return account;
}

// Expects 204, unlike the 200 of most POSTs in this file.
Status Client::SetAccountDisabled(std::stop_token stop, std::string_view id, bool disabled) const {
  return DoJSON(std::move(stop), "POST", "/accounts/" + PathSegment(id) + "/disable",
                DisabledBody{disabled}, nullptr, 204);
}

Status Client::SetAccountRole(std::stop_token stop, std::string_view id,
                              std::string_view role) const {
  // RoleBody carries only the role. The account id is in the path, escaped as one segment.
  return DoJSON(std::move(stop), "POST", "/accounts/" + PathSegment(id) + "/role",
                wire::RoleBody{S(role)}, nullptr, 204);
}

Status Client::DeleteAccount(std::stop_token stop, std::string_view id) const {
  return DoJSON(std::move(stop), "DELETE", "/accounts/" + PathSegment(id), nullptr, nullptr, 204);
}

Result<std::vector<records::Account>> Client::ListAccounts(std::stop_token stop) const {
  std::vector<records::Account> accounts;
  auto st = DoJSON(std::move(stop), "GET", "/accounts", nullptr, &accounts, 200);
  if (!st) return fail(wrap("list accounts", st.error()));
  return accounts;
}

// wire::PositiveNumber turns a limit of 0 or below into empty text, which the query then omits,
// leaving the coordinator's default. For example, limit 50 adds limit=50, and limit 0 asks for
// plain /audit.
Result<std::vector<records::AuditEntry>> Client::ListAudit(std::stop_token stop,
                                                           int64_t limit) const {
  std::vector<records::AuditEntry> entries;
  std::string path = "/audit" + OptionalQuery({{"limit", wire::PositiveNumber(limit)}});
  auto st = DoJSON(std::move(stop), "GET", path, nullptr, &entries, 200);
  if (!st) return fail(wrap("list audit", st.error()));
  return entries;
}

// Asks the coordinator to check its audit log. The outcome arrives as an AuditVerification in a
// 200 answer, not as a failed status.
Result<records::AuditVerification> Client::AuditVerify(std::stop_token stop) const {
  records::AuditVerification result;
  auto st = DoJSON(std::move(stop), "GET", "/audit/verify", nullptr, &result, 200);
  if (!st) return fail(wrap("verify audit", st.error()));
  return result;
}

Result<records::CostSummary> Client::Cost(std::stop_token stop, int64_t since) const {
  records::CostSummary summary;
  // since is always sent and never filtered: since 0 gives "/cost?since=0", and since -5 is sent
  // as "since=-5".
  auto st = DoJSON(std::move(stop), "GET", "/cost?since=" + std::to_string(since), nullptr,
                   &summary, 200);
  if (!st) return fail(wrap("get cost", st.error()));
  return summary;
}

// Each filter is optional. For example, level "error", task "", since 0 and limit 20 give a query
// with only level and limit.
Result<std::vector<records::DiagEntry>> Client::ListDiag(std::stop_token stop,
                                                         std::string_view level,
                                                         std::string_view task, int64_t since,
                                                         int64_t limit) const {
  std::vector<records::DiagEntry> entries;
  // since_text and limit_text are named strings that stay alive while OptionalQuery and DoJSON use
  // the query built from them.
  const std::string since_text = wire::PositiveNumber(since);
  const std::string limit_text = wire::PositiveNumber(limit);
  std::string path =
      "/diag" +
      OptionalQuery(
          {{"level", level}, {"limit", limit_text}, {"since", since_text}, {"task", task}});
  auto st = DoJSON(std::move(stop), "GET", path, nullptr, &entries, 200);
  if (!st) return fail(wrap("list diag", st.error()));
  return entries;
}

// Decodes the FrontierInfo answer and returns only its mode.
Result<std::string> Client::GetFrontier(std::stop_token stop) const {
  FrontierInfo info;
  auto st = DoJSON(std::move(stop), "GET", "/frontier", nullptr, &info, 200);
  if (!st) return fail(wrap("get frontier", st.error()));
  return info.mode;
}

// Returns the mode in the coordinator's answer, not the argument, so the caller sees what was
// actually stored.
Result<std::string> Client::SetFrontier(std::stop_token stop, std::string_view mode) const {
  FrontierInfo info;
  auto st = DoJSON(std::move(stop), "POST", "/frontier", wire::ModeBody{S(mode)}, &info, 200);
  if (!st) return fail(wrap("set frontier", st.error()));
  return info.mode;
}

// Reads the budget of one project as BudgetInfo. Failures are prefixed with "get budget".
Result<BudgetInfo> Client::GetBudget(std::stop_token stop, std::string_view project) const {
  BudgetInfo info;
  auto st = DoJSON(std::move(stop), "GET", "/budget" + ProjectQuery(project), nullptr, &info, 200);
  if (!st) return fail(wrap("get budget", st.error()));
  return info;
}

Status Client::SetBudget(std::stop_token stop, std::string_view project, double monthly_limit,
                         int64_t alert_pct, bool hard_stop) const {
  // Budget is filled by position: project, monthly limit, alert percentage, hard stop.
  records::Budget body{S(project), monthly_limit, alert_pct, hard_stop};
  // Wrapped prefixes a failure with "set budget" and passes success through unchanged.
  return Wrapped("set budget", DoJSON(std::move(stop), "POST", "/budget", body, nullptr, 200));
}

// Removes the project's budget. Only 204 counts as success.
Status Client::DeleteBudget(std::stop_token stop, std::string_view project) const {
  return Wrapped("delete budget", DoJSON(std::move(stop), "DELETE",
                                         "/budget" + ProjectQuery(project), nullptr, nullptr, 204));
}

Result<PolicyInfo> Client::GetPolicy(std::stop_token stop, std::string_view project) const {
  PolicyInfo info;
  auto st = DoJSON(std::move(stop), "GET", "/policy" + ProjectQuery(project), nullptr, &info, 200);
  if (!st) return fail(wrap("get policy", st.error()));
  return info;
}

// Sends the project and its local_only flag as a ProjectPolicy and expects 200.
Status Client::SetPolicy(std::stop_token stop, std::string_view project, bool local_only) const {
  records::ProjectPolicy body{S(project), local_only};
  return Wrapped("set policy", DoJSON(std::move(stop), "POST", "/policy", body, nullptr, 200));
}

Status Client::DeletePolicy(std::stop_token stop, std::string_view project) const {
  return Wrapped("delete policy", DoJSON(std::move(stop), "DELETE",
                                         "/policy" + ProjectQuery(project), nullptr, nullptr, 204));
}

// Reads the landing rules of the project as LandPolicyInfo.
Result<LandPolicyInfo> Client::GetLandPolicy(std::stop_token stop, std::string_view project) const {
  LandPolicyInfo info;
  auto st =
      DoJSON(std::move(stop), "GET", "/land-policy" + ProjectQuery(project), nullptr, &info, 200);
  if (!st) return fail(wrap("get land policy", st.error()));
  return info;
}

// The allowed landers are copied into the body next to the minimum number of approvers.
Status Client::SetLandPolicy(std::stop_token stop, std::string_view project, int64_t min_approvers,
                             const records::StrList& allowed_landers) const {
  records::LandPolicy body{S(project), min_approvers, allowed_landers};
  return Wrapped("set land policy",
                 DoJSON(std::move(stop), "POST", "/land-policy", body, nullptr, 200));
}

// Removes the project's landing rules. Only 204 counts as success.
Status Client::DeleteLandPolicy(std::stop_token stop, std::string_view project) const {
  return Wrapped("delete land policy",
                 DoJSON(std::move(stop), "DELETE", "/land-policy" + ProjectQuery(project), nullptr,
                        nullptr, 204));
}

// Reads the tracker settings of the project as TrackerInfo.
Result<TrackerInfo> Client::GetTracker(std::stop_token stop, std::string_view project) const {
  TrackerInfo info;
  auto st = DoJSON(std::move(stop), "GET", "/integrations/tracker" + ProjectQuery(project), nullptr,
                   &info, 200);
  if (!st) return fail(wrap("get tracker", st.error()));
  return info;
}

// The TrackerConfig is sent as given. Its project, if any, travels in the body rather than the
// query.
Status Client::SetTracker(std::stop_token stop, const records::TrackerConfig& config) const {
  return Wrapped("set tracker",
                 DoJSON(std::move(stop), "POST", "/integrations/tracker", config, nullptr, 200));
}

// Removes the project's tracker settings. Only 204 counts as success.
Status Client::DeleteTracker(std::stop_token stop, std::string_view project) const {
  return Wrapped("delete tracker",
                 DoJSON(std::move(stop), "DELETE", "/integrations/tracker" + ProjectQuery(project),
                        nullptr, nullptr, 204));
}

// Reads the project's notification targets as NotifyInfo.
Result<NotifyInfo> Client::GetNotify(std::stop_token stop, std::string_view project) const {
  NotifyInfo info;
  auto st = DoJSON(std::move(stop), "GET", "/integrations/notify" + ProjectQuery(project), nullptr,
                   &info, 200);
  if (!st) return fail(wrap("get notify", st.error()));
  return info;
}

// Adds or sets one notify target, sent as the NotifyTarget record.
Status Client::SetNotify(std::stop_token stop, const records::NotifyTarget& target) const {
  return Wrapped("set notify",
                 DoJSON(std::move(stop), "POST", "/integrations/notify", target, nullptr, 200));
}

// An empty target deletes every target of the project, as the header says.
Status Client::DeleteNotify(std::stop_token stop, std::string_view project,
                            std::string_view target) const {
  std::string path = "/integrations/notify" + ProjectQuery(project);
  // The target is escaped with url::query_escape, so characters such as '&' or '=' in it stay
  // inside the one query value.
  if (!target.empty()) path += "&target=" + url::query_escape(target);
  return Wrapped("delete notify", DoJSON(std::move(stop), "DELETE", path, nullptr, nullptr, 204));
}

// A POST with no body at all, since body is nullptr. The coordinator's report of the test comes
// back as a JSONObject.
Result<JSONObject> Client::TestNotify(std::stop_token stop, std::string_view project) const {
  JSONObject answer;
  auto st = DoJSON(std::move(stop), "POST", "/integrations/notify/test" + ProjectQuery(project),
                   nullptr, &answer, 200);
  if (!st) return fail(wrap("test notify", st.error()));
  return answer;
}

// Reads the single-sign-on settings as SSOInfo. They are not per project, so there is no query.
Result<SSOInfo> Client::GetSSO(std::stop_token stop) const {
  SSOInfo info;
  auto st = DoJSON(std::move(stop), "GET", "/sso/config", nullptr, &info, 200);
  if (!st) return fail(wrap("get sso", st.error()));
  return info;
}

// Posts the SSOConfig to the same path GetSSO reads and accepts only 200.
Status Client::SetSSO(std::stop_token stop, const records::SSOConfig& config) const {
  return Wrapped("set sso", DoJSON(std::move(stop), "POST", "/sso/config", config, nullptr, 200));
}

// Reads the SAML settings as SAMLInfo, failing with a "get saml" prefix.
Result<SAMLInfo> Client::GetSAML(std::stop_token stop) const {
  SAMLInfo info;
  auto st = DoJSON(std::move(stop), "GET", "/saml/config", nullptr, &info, 200);
  if (!st) return fail(wrap("get saml", st.error()));
  return info;
}

// Posts the SAMLConfig as JSON and accepts only 200. The answer body is left unread.
Status Client::SetSAML(std::stop_token stop, const records::SAMLConfig& config) const {
  return Wrapped("set saml", DoJSON(std::move(stop), "POST", "/saml/config", config, nullptr, 200));
}

}  // namespace ludra::cli
