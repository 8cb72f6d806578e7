// Every route method of the client against a recording fake coordinator: what it sends, the one
// status it accepts, what it gives back, and the wording of its failures.
#include <gtest/gtest.h>

#include <functional>

#include "cli/cli_fixture.h"
#include "cli/client.h"
#include "net/http_client.h"
#include "support/temp_home.h"

namespace ludra::cli {
namespace {

using fakes::FakeHttp;
using testing::Answer;

// Builds the exact failure text that Check compares against. The client's error message must
// therefore be the method's prefix, then the HTTP method and target, then ": unexpected status N",
// with nothing from the answer body added.
std::string Err(const Error& e) { return "error: " + e.message; }
// A Status counts as true on success, so every route that only reports success or failure expects
// the result "ok".
std::string Show(const Status& s) { return s ? "ok" : Err(s.error()); }
// On success the text result is shown as-is, so the expected result is the one field the client
// picks from the answer. For example, RunnerVersion's answer {"version":"v","sha256":"abc"} must
// give "abc", and Backup must give the path "/b/1.db".
std::string Show(const Result<std::string>& r) { return r ? *r : Err(r.error()); }
// Lists are summarised only by their length. The "ListTasks unfiltered" row answers the JSON
// literal null and still expects "0 items", so the client must turn a null list into an empty one
// rather than fail.
template <class T>
std::string Show(const Result<std::vector<T>>& r) {
  return r ? std::to_string(r->size()) + " items" : Err(r.error());
}
// For results with several fields, the caller passes a projection that turns the decoded value
// into a short string. It runs only on success; a failure still goes through Err, so failure rows
// compare the same way as for every other overload.
template <class T, class F>
std::string Show(const Result<T>& r, F part) {
  return r ? part(*r) : Err(r.error());
}

// One row of a table-driven test: a single client method, the request it must produce, the answer
// that makes it succeed, and the text expected in both the success and the failure cases.
struct Route {
  std::string name;
  std::string method;
  // Query keys are expected in alphabetical order whatever the argument order. ListReports takes
  // kind, status, project but must send kind=bug&project=p&status=open. Spaces become '+' in
  // queries and '%20' in path segments.
  std::string target;  // path and query as sent
  // Either 200 or 204. Check also uses the other one of the two as a status that must fail.
  int want;            // the one accepted status
  // Empty for the 204 rows, since a 204 answer carries no body.
  std::string answer;  // body of the accepted answer
  // Also decides the expected Content-Type: rows with a body expect application/json, rows without
  // expect no such header.
  std::string body;    // body the client must send; "" for none
  // Empty when the method adds no prefix of its own. The error then starts directly with the HTTP
  // method.
  std::string wrap;    // the method's own prefix in front of the exchange's error
  std::string result;  // what the call gives back, summarised by Show
  // Takes the client by const reference, so every route method must be callable on a const Client.
  // The lambdas that capture records do so by value, so each row owns its copy after the builder
  // function returns.
  std::function<std::string(const Client&)> call;
};

// Expected bodies here are written out in full. They pin the field order, the camelCase keys, and
// the fact that unset fields are still sent with empty, zero or null values (for example
// "deps":null and "created":0).
std::vector<Route> TaskAndWorkerRoutes() {
  records::Task task;
  task.brief = "fix <it>";
  task.type = "execute";
  task.priority = 2;
  task.required_caps = records::StrList({"can-code"});
  task.project = "p";
  records::Endpoint ep;
  ep.provider = "ollama";
  ep.model = "qwen";
  ep.capability_tier = 3;
  ep.available = true;
  // Sent as the nested "metadata" object of the RegisterWorker body.
  records::JSONMap meta;
  meta["os"] = "linux";
  return {
      {"CreateTask", "POST", "/tasks", 200, R"({"id":"t1"})",
       R"({"id":"","brief":"fix \u003cit\u003e","type":"execute","priority":2,)"
       R"("requiredCaps":["can-code"],"pipeline":"","status":"","assignedWorker":"","deps":null,)"
       R"("contextRefs":null,"resultRef":"","created":0,"updated":0,"project":"p"})",
       "create task: ", "t1", [=](const Client& c) { return Show(c.CreateTask({}, task)); }},
      {"ListTasks filtered", "GET", "/tasks?project=my+proj&status=queued", 200,
       R"([{"id":"a"},{"id":"b"}])", "", "list tasks: ", "2 items",
       [](const Client& c) { return Show(c.ListTasks({}, "queued", "my proj")); }},
      {"ListTasks unfiltered, null list", "GET", "/tasks", 200, "null", "",
       "list tasks: ", "0 items", [](const Client& c) { return Show(c.ListTasks({}, "", "")); }},
      {"SetTaskProject", "POST", "/tasks/a%2Fb/project", 204, "", R"({"project":"p"})", "", "ok",
       [](const Client& c) { return Show(c.SetTaskProject({}, "a/b", "p")); }},
      {"LandTask without branch", "POST", "/tasks/t1/land", 200,
       R"({"result":"approved","merged":""})", "", "", "approved|",
       [](const Client& c) {
         // With an empty branch no body is sent at all, even though a base of "main" is given. The
         // answer's empty "merged" shows up as the trailing "|" in "approved|".
         return Show(c.LandTask({}, "t1", "", "main"),
                     [](const LandResult& r) { return r.result + "|" + r.merged; });
       }},
      {"LandTask with branch", "POST", "/tasks/t1/land", 200,
       R"({"result":"approved","merged":"abc"})", R"({"branch":"co/x","base":""})", "",
       "approved|abc",
       [](const Client& c) {
         // Once a branch is given, the body carries it together with the base, and an empty base
         // is still sent as "".
         return Show(c.LandTask({}, "t1", "co/x", ""),
                     [](const LandResult& r) { return r.result + "|" + r.merged; });
       }},
      {"GetFileMeta", "GET", "/files/..%2Fx/meta", 200, R"({"id":"f1","size":3})", "", "", "f1 3",
       [](const Client& c) {
         // The slash inside the id is encoded as %2F, so the id stays one segment. The leading
         // dots are kept because the segment is not made only of dots. Compare ListTaskFiles,
         // where the bare ".." must become %2E%2E.
         return Show(c.GetFileMeta({}, "../x"),
                     [](const records::File& f) { return f.id + " " + std::to_string(f.size); });
       }},
      {"ListTaskFiles", "GET", "/tasks/%2E%2E/files", 200, R"([{"id":"f1"}])", "", "", "1 items",
       [](const Client& c) { return Show(c.ListTaskFiles({}, "..")); }},
      {"ListWorkers", "GET", "/workers", 200, R"([{"id":"w1"}])", "", "list workers: ", "1 items",
       [](const Client& c) { return Show(c.ListWorkers({})); }},
      {"RegisterWorker", "POST", "/workers/register", 200, R"({"id":"w1","name":"lab"})",
       R"({"name":"lab","capabilities":["a"],"metadata":{"os":"linux"}})",
       "register worker: ", "w1",
       [=](const Client& c) {
         // The expected body lists name, capabilities and metadata in that order, with the
         // capability list sent as a JSON array.
         return Show(c.RegisterWorker({}, "lab", records::StrList({"a"}), meta));
       }},
      {"DeleteWorker", "DELETE", "/workers/a%2Fb", 204, "", "", "", "ok",
       [](const Client& c) { return Show(c.DeleteWorker({}, "a/b")); }},
      {"ListEndpoints", "GET", "/endpoints", 200, "[]", "", "list endpoints: ", "0 items",
       [](const Client& c) { return Show(c.ListEndpoints({})); }},
      {"AddEndpoint", "POST", "/endpoints", 200, R"({"id":"e1"})",
       R"({"id":"","provider":"ollama","address":"","model":"qwen","costInPerMtok":0,)"
       R"("costOutPerMtok":0,"capabilityTier":3,"context":0,"machine":"","available":true})",
       "add endpoint: ", "e1", [=](const Client& c) { return Show(c.AddEndpoint({}, ep)); }},
      {"DeleteEndpoint", "DELETE", "/endpoints/e%201", 204, "", "", "", "ok",
       [](const Client& c) { return Show(c.DeleteEndpoint({}, "e 1")); }},
      {"SetModelCapability", "POST", "/models/capability", 200, R"({"model":"m","score":0.75})",
       R"({"model":"m","score":0.75})", "set model capability: ", "ok",
       [](const Client& c) { return Show(c.SetModelCapability({}, "m", 0.75)); }},
      {"ListModelCapability", "GET", "/models/capability", 200, R"([{"model":"m"}])", "",
       "list model capability: ", "1 items",
       [](const Client& c) { return Show(c.ListModelCapability({})); }},
      {"GetEnrollProfile", "GET", "/enroll", 200, R"({"pollIntervalSec":3})", "",
       "get enroll profile: ", "3",
       [](const Client& c) {
         // The wire key pollIntervalSec must decode into poll_interval_sec. The 3 in the answer is
         // the expected result.
         return Show(c.GetEnrollProfile({}), [](const records::EnrollProfile& p) {
           return std::to_string(p.poll_interval_sec);
         });
       }},
      {"RunnerVersion", "GET", "/runner/version", 200, R"({"version":"v","sha256":"abc"})", "",
       "runner version: ", "abc", [](const Client& c) { return Show(c.RunnerVersion({})); }},
  };
}

// The claim and message bodies are expected to equal json::encode of the very record passed in, so
// the client must send the record unchanged through the same encoder.
std::vector<Route> CoordinationRoutes() {
  records::Claim claim;
  claim.worker = "w1";
  claim.paths = records::StrList({"src/"});
  records::Message msg;
  msg.recipient = "lead";
  msg.body = "hi";
  // Empty filters are handled per route. ReleaseClaim and GetProtocol keep an empty parameter
  // ("?worker=", "?project="), while Inbox, GetFact and ListFacts drop it. Inbox sends unacked=1
  // only when asked for unacknowledged messages.
  return {
      {"CreateClaim", "POST", "/claims", 200, R"({"id":"c1"})", json::encode(claim),
       "create claim: ", "c1", [=](const Client& c) { return Show(c.CreateClaim({}, claim)); }},
      {"ListClaims", "GET", "/claims?project=p", 200, "[]", "", "list claims: ", "0 items",
       [](const Client& c) { return Show(c.ListClaims({}, "p")); }},
      {"ReleaseClaim, empty worker kept", "DELETE", "/claims/c1?worker=", 204, "", "", "", "ok",
       [](const Client& c) { return Show(c.ReleaseClaim({}, "c1", "")); }},
      {"SendMessage", "POST", "/messages", 200, R"({"id":"m1"})", json::encode(msg),
       "send message: ", "m1", [=](const Client& c) { return Show(c.SendMessage({}, msg)); }},
      {"Inbox", "GET", "/messages?project=default&to=lead&unacked=1", 200, "[]", "", "inbox: ",
       "0 items", [](const Client& c) { return Show(c.Inbox({}, "default", "lead", true)); }},
      {"Inbox, all", "GET", "/messages?to=a+b", 200, "[]", "", "inbox: ", "0 items",
       [](const Client& c) { return Show(c.Inbox({}, "", "a b", false)); }},
      {"AckMessage", "POST", "/messages/m%2F1/ack", 204, "", "", "", "ok",
       [](const Client& c) { return Show(c.AckMessage({}, "m/1")); }},
      {"ListJobs", "GET", "/jobs?host=h", 200, "[]", "", "list jobs: ", "0 items",
       [](const Client& c) { return Show(c.ListJobs({}, "h", "")); }},
      {"DeleteJob", "DELETE", "/jobs/nightly%20build", 204, "", "", "", "ok",
       [](const Client& c) { return Show(c.DeleteJob({}, "nightly build")); }},
      {"SetFact", "PUT", "/facts", 204, "", R"({"project":"p","key":"k","value":"v"})", "", "ok",
       [](const Client& c) { return Show(c.SetFact({}, "p", "k", "v")); }},
      {"GetFact", "GET", "/facts?key=a%26b", 200, R"({"value":"x"})", "", "get fact: ", "x",
       [](const Client& c) { return Show(c.GetFact({}, "", "a&b")); }},
      {"ListFacts", "GET", "/facts", 200, "[]", "", "list facts: ", "0 items",
       [](const Client& c) { return Show(c.ListFacts({}, "")); }},
      {"Backup", "POST", "/backup", 200, R"({"path":"/b/1.db"})", "", "backup: ", "/b/1.db",
       [](const Client& c) { return Show(c.Backup({})); }},
      {"ListProjects", "GET", "/projects", 200, "[]", "", "list projects: ", "0 items",
       [](const Client& c) { return Show(c.ListProjects({})); }},
      {"GetProtocol, empty project kept", "GET", "/protocol?project=", 200, R"({"content":"c"})",
       "", "get protocol: ", "c", [](const Client& c) { return Show(c.GetProtocol({}, "")); }},
      {"SetProtocol", "PUT", "/protocol?project=p+q", 204, "", R"({"content":"c"})", "", "ok",
       [](const Client& c) { return Show(c.SetProtocol({}, "p q", "c")); }},
  };
}

// Numeric filters are also expected to be dropped when unset. ListAudit with 0 sends no limit, and
// ListDiag with since 0 and limit -1 sends a bare "/diag". Cost, however, must send since=0.
std::vector<Route> ReportAndAdminRoutes() {
  records::Report report;
  report.kind = "bug";
  report.title = "t";
  return {
      {"CreateReport", "POST", "/reports", 200, R"({"id":"r1","ghUrl":""})", json::encode(report),
       "", "r1", [=](const Client& c) { return Show(c.CreateReport({}, report)); }},
      {"ListReports", "GET", "/reports?kind=bug&project=p&status=open", 200, "[]", "", "",
       "0 items", [](const Client& c) { return Show(c.ListReports({}, "bug", "open", "p")); }},
      {"SetGitHub", "POST", "/integrations/github", 200, R"({"project":"p"})",
       R"({"project":"p","repo":"o/r","token":"t"})", "", "ok",
       [](const Client& c) { return Show(c.SetGitHub({}, "p", "o/r", "t")); }},
      {"GetGitHub", "GET", "/integrations/github", 200,
       R"({"configured":false,"project":"default"})", "", "", "false",
       [](const Client& c) {
         // With an empty project no query is sent. dump() of the JSON boolean gives the bare text
         // "false".
         return Show(c.GetGitHub({}, ""),
                     [](const JSONObject& m) { return m.at("configured").dump(); });
       }},
      {"SetForge", "POST", "/integrations/forge", 200, "{}",
       R"({"project":"p","provider":"gitlab","serverUrl":"https://g","repo":"o/r","token":"t"})",
       "", "ok",
       [](const Client& c) {
         return Show(c.SetForge({}, "p", "gitlab", "https://g", "o/r", "t"));
       }},
      {"GetForge", "GET", "/integrations/forge?project=p", 200, R"({"repo":"o/r"})", "", "",
       "\"o/r\"",
       [](const Client& c) {
         // dump() of a JSON string keeps its quotes, hence the expected "\"o/r\"".
         return Show(c.GetForge({}, "p"), [](const JSONObject& m) { return m.at("repo").dump(); });
       }},
      {"DeleteForge", "DELETE", "/integrations/forge?project=p", 204, "", "", "", "ok",
       [](const Client& c) { return Show(c.DeleteForge({}, "p")); }},
      {"SetForgeDefault", "POST", "/integrations/forge/default", 200, "{}",
       R"({"provider":"","serverUrl":"https://f","owner":"o","token":"t"})", "", "ok",
       [](const Client& c) { return Show(c.SetForgeDefault({}, "", "https://f", "o", "t")); }},
      {"CreateToken", "POST", "/tokens", 200, R"({"id":"k1","secret":"s3"})",
       R"({"name":"ci","role":"runner","project":""})", "", "k1 s3",
       [](const Client& c) {
         // Both the id and the secret of the new token must be decoded from the answer.
         return Show(c.CreateToken({}, "ci", "runner", ""),
                     [](const NewToken& t) { return t.id + " " + t.secret; });
       }},
      {"CreateAccount", "POST", "/accounts", 200, R"({"id":"a1","username":"bob"})",
       R"({"username":"bob","password":"pw12345678","displayName":"Bob","role":"user",)"
       R"("project":"p"})",
       "create account: ", "a1",
       [](const Client& c) {
         return Show(c.CreateAccount({}, "bob", "pw12345678", "Bob", "user", "p"),
                     [](const records::Account& a) { return a.id; });
       }},
      {"SetAccountDisabled", "POST", "/accounts/a1/disable", 204, "", R"({"disabled":true})", "",
       "ok", [](const Client& c) { return Show(c.SetAccountDisabled({}, "a1", true)); }},
      {"SetAccountRole", "POST", "/accounts/a1/role", 204, "", R"({"role":"admin"})", "", "ok",
       [](const Client& c) { return Show(c.SetAccountRole({}, "a1", "admin")); }},
      {"DeleteAccount", "DELETE", "/accounts/a%2F1", 204, "", "", "", "ok",
       [](const Client& c) { return Show(c.DeleteAccount({}, "a/1")); }},
      {"ListAccounts", "GET", "/accounts", 200, "[]", "", "list accounts: ", "0 items",
       [](const Client& c) { return Show(c.ListAccounts({})); }},
      {"ListAudit default", "GET", "/audit", 200, "[]", "", "list audit: ", "0 items",
       [](const Client& c) { return Show(c.ListAudit({}, 0)); }},
      {"ListAudit limited", "GET", "/audit?limit=25", 200, "[]", "", "list audit: ", "0 items",
       [](const Client& c) { return Show(c.ListAudit({}, 25)); }},
      {"AuditVerify", "GET", "/audit/verify", 200, R"({"ok":true,"entries":3,"brokenAt":0})", "",
       "verify audit: ", "true 3",
       [](const Client& c) {
         // Only ok and entries are checked. brokenAt is in the answer but not in the summary.
         return Show(c.AuditVerify({}), [](const records::AuditVerification& v) {
           return std::string(v.ok ? "true " : "false ") + std::to_string(v.entries);
         });
       }},
      {"Cost since 0", "GET", "/cost?since=0", 200, R"({"frontierSpent":2.5,"byDay":null})", "",
       "get cost: ", "2.5",
       [](const Client& c) {
         // format_double(2.5) is expected to give "2.5". A null "byDay" in the answer must not
         // make decoding fail.
         return Show(c.Cost({}, 0), [](const records::CostSummary& s) {
           return json::format_double(s.frontier_spent);
         });
       }},
      {"ListDiag filtered", "GET", "/diag?level=error&limit=5&since=100&task=t+1", 200, "[]", "",
       "list diag: ", "0 items",
       [](const Client& c) { return Show(c.ListDiag({}, "error", "t 1", 100, 5)); }},
      {"ListDiag unfiltered", "GET", "/diag", 200, "[]", "", "list diag: ", "0 items",
       [](const Client& c) { return Show(c.ListDiag({}, "", "", 0, -1)); }},
  };
}

// Several records are only partly filled. Their expected bodies come from json::encode, so only
// the route and the status handling are fixed here, not the field layout.
std::vector<Route> SettingsRoutes() {
  records::TrackerConfig tracker;
  tracker.project = "p";
  tracker.provider = "linear";
  records::NotifyTarget target;
  target.project = "p";
  target.target = "slack";
  records::SSOConfig sso;
  sso.issuer = "https://idp";
  sso.enabled = true;
  records::SAMLConfig saml;
  saml.sp_entity_id = "https://sp";
  return {
      {"GetFrontier", "GET", "/frontier", 200, R"({"mode":"auto"})", "", "get frontier: ", "auto",
       [](const Client& c) { return Show(c.GetFrontier({})); }},
      {"SetFrontier", "POST", "/frontier", 200, R"({"mode":"off"})", R"({"mode":"off"})",
       "set frontier: ", "off", [](const Client& c) { return Show(c.SetFrontier({}, "off")); }},
      {"GetBudget, empty project kept", "GET", "/budget?project=", 200,
       R"({"configured":true,"monthlyLimit":50,"spentMTD":12.5})", "", "get budget: ", "50 12.5",
       [](const Client& c) {
         // format_double must print the whole number 50 as "50", without a fraction, giving "50
         // 12.5".
         return Show(c.GetBudget({}, ""), [](const BudgetInfo& b) {
           return json::format_double(b.monthly_limit) + " " + json::format_double(b.spent_mtd);
         });
       }},
      {"SetBudget", "POST", "/budget", 200, "{}",
       R"({"project":"p","monthlyLimit":50,"alertPct":80,"hardStop":true})", "set budget: ", "ok",
       [](const Client& c) { return Show(c.SetBudget({}, "p", 50, 80, true)); }},
      {"DeleteBudget", "DELETE", "/budget?project=p", 204, "", "", "delete budget: ", "ok",
       [](const Client& c) { return Show(c.DeleteBudget({}, "p")); }},
      {"GetPolicy", "GET", "/policy?project=p", 200, R"({"localOnly":true})", "",
       "get policy: ", "true",
       [](const Client& c) {
         return Show(c.GetPolicy({}, "p"), [](const PolicyInfo& p) {
           return std::string(p.local_only ? "true" : "false");
         });
       }},
      {"SetPolicy", "POST", "/policy", 200, "{}", R"({"project":"p","localOnly":true})",
       "set policy: ", "ok", [](const Client& c) { return Show(c.SetPolicy({}, "p", true)); }},
      {"DeletePolicy", "DELETE", "/policy?project=p", 204, "", "", "delete policy: ", "ok",
       [](const Client& c) { return Show(c.DeletePolicy({}, "p")); }},
      {"GetLandPolicy", "GET", "/land-policy?project=p", 200, R"({"allowedLanders":["a","b"]})", "",
       "get land policy: ", "2",
       [](const Client& c) {
         // Two landers in the answer give the result "2".
         return Show(c.GetLandPolicy({}, "p"), [](const LandPolicyInfo& l) {
           return std::to_string(l.allowed_landers.size());
         });
       }},
      {"SetLandPolicy", "POST", "/land-policy", 200, "{}",
       R"({"project":"p","minApprovers":2,"allowedLanders":["alice","admin"]})",
       "set land policy: ", "ok",
       [](const Client& c) {
         // Sent as minApprovers and allowedLanders, with the list kept in the given order.
         return Show(c.SetLandPolicy({}, "p", 2, records::StrList({"alice", "admin"})));
       }},
      {"DeleteLandPolicy", "DELETE", "/land-policy?project=p", 204, "", "", "delete land policy: ",
       "ok", [](const Client& c) { return Show(c.DeleteLandPolicy({}, "p")); }},
      {"GetTracker", "GET", "/integrations/tracker?project=p", 200, R"({"provider":"linear"})", "",
       "get tracker: ", "linear",
       [](const Client& c) {
         return Show(c.GetTracker({}, "p"), [](const TrackerInfo& t) { return t.provider; });
       }},
      {"SetTracker", "POST", "/integrations/tracker", 200, "{}", json::encode(tracker),
       "set tracker: ", "ok", [=](const Client& c) { return Show(c.SetTracker({}, tracker)); }},
      {"DeleteTracker", "DELETE", "/integrations/tracker?project=p", 204, "", "",
       "delete tracker: ", "ok", [](const Client& c) { return Show(c.DeleteTracker({}, "p")); }},
      {"GetNotify", "GET", "/integrations/notify?project=p", 200,
       R"({"targets":[{"target":"slack","hasToken":true}],"supported":["slack"]})", "",
       "get notify: ", "slack true",
       [](const Client& c) {
         // at(0) relies on the answer holding one target. hasToken must decode into has_token.
         return Show(c.GetNotify({}, "p"), [](const NotifyInfo& n) {
           return n.targets.at(0).target + (n.targets.at(0).has_token ? " true" : " false");
         });
       }},
      {"SetNotify", "POST", "/integrations/notify", 200, "{}", json::encode(target),
       "set notify: ", "ok", [=](const Client& c) { return Show(c.SetNotify({}, target)); }},
      {"DeleteNotify, every target", "DELETE", "/integrations/notify?project=p", 204, "", "",
       "delete notify: ", "ok", [](const Client& c) { return Show(c.DeleteNotify({}, "p", "")); }},
      {"DeleteNotify, one target", "DELETE", "/integrations/notify?project=p&target=slack", 204, "",
       "", "delete notify: ", "ok",
       [](const Client& c) { return Show(c.DeleteNotify({}, "p", "slack")); }},
      {"TestNotify", "POST", "/integrations/notify/test?project=p", 200, R"({"sent":1})", "",
       "test notify: ", "1",
       [](const Client& c) {
         // dump() of the JSON number 1 gives "1".
         return Show(c.TestNotify({}, "p"),
                     [](const JSONObject& m) { return m.at("sent").dump(); });
       }},
      {"GetSSO", "GET", "/sso/config", 200, R"({"issuer":"https://idp","hasSecret":true})", "",
       "get sso: ", "https://idp",
       [](const Client& c) {
         // Only issuer is checked; hasSecret is decoded but not compared.
         return Show(c.GetSSO({}), [](const SSOInfo& s) { return s.issuer; });
       }},
      {"SetSSO", "POST", "/sso/config", 200, "{}", json::encode(sso), "set sso: ", "ok",
       [=](const Client& c) { return Show(c.SetSSO({}, sso)); }},
      {"GetSAML", "GET", "/saml/config", 200, R"({"spEntityId":"https://sp","hasKeypair":true})",
       "", "get saml: ", "https://sp",
       [](const Client& c) {
         return Show(c.GetSAML({}), [](const SAMLInfo& s) { return s.sp_entity_id; });
       }},
      {"SetSAML", "POST", "/saml/config", 200, "{}", json::encode(saml), "set saml: ", "ok",
       [=](const Client& c) { return Show(c.SetSAML({}, saml)); }},
  };
}

class ClientRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  // Runs every row of a table against one client. Each row is checked first with its accepted
  // status, then with four statuses that must fail.
  void Check(const std::vector<Route>& routes) {
    // The client is built once per table and reused by every row. Each request must therefore
    // carry the same bearer token.
    Client client(fake_.url(), "tok");
    for (const Route& r : routes) {
      // Answers every request with the row's accepted status and body, replacing the previous
      // row's handler.
      fake_.otherwise([&](const fakes::RecordedRequest&) { return Answer(r.want, r.answer); });
      const size_t before = fake_.count();
      EXPECT_EQ(r.call(client), r.result) << r.name;
      // Exactly one request per call. ASSERT stops here, because otherwise last() would return an
      // older row's request and the checks below would compare the wrong request.
      ASSERT_EQ(fake_.count(), before + 1) << r.name;
      const fakes::RecordedRequest req = fake_.last();
      EXPECT_EQ(req.method, r.method) << r.name;
      EXPECT_EQ(req.target, r.target) << r.name;
      EXPECT_EQ(req.body, r.body) << r.name;
      EXPECT_EQ(req.header("Authorization"), "Bearer tok") << r.name;
      // Requests without a body are expected to carry no Content-Type at all.
      EXPECT_EQ(req.header("Content-Type"), r.body.empty() ? "" : "application/json") << r.name;

      // Every other status fails, another success status too, and the coordinator's reason
      // never reaches the message.
      const int other_success = r.want == 200 ? 204 : 200;
      // Besides 201, 401 and 500, the other success status of the 200/204 pair must also fail. For
      // example, a route wanting 204 must reject a 200, and a route wanting 200 must reject a 204.
      for (int status : {other_success, 201, 401, 500}) {
        fake_.otherwise([&](const fakes::RecordedRequest&) {
          // 204 is answered without a body. Every other status carries a reason text that must not
          // leak into the error.
          return Answer(status, status == 204 ? "" : "secret reason");
        });
        // The error is the row's prefix plus method, target and the numeric status, e.g. "error:
        // create task: POST /tasks: unexpected status 201".
        EXPECT_EQ(r.call(client), "error: " + r.wrap + r.method + " " + r.target +
                                      ": unexpected status " + std::to_string(status))
            << r.name;
      }
    }
  }

  // Declared before fake_, so it is built first and destroyed last in each test.
  ludra::testing::TempHome home_;
  FakeHttp fake_;
};

// Each test runs one table. A failing row is named in the message through the row's name.
TEST_F(ClientRoutesTest, TasksFilesWorkersAndEndpoints) { Check(TaskAndWorkerRoutes()); }
TEST_F(ClientRoutesTest, Coordination) { Check(CoordinationRoutes()); }
TEST_F(ClientRoutesTest, ReportsForgesAndAdministration) { Check(ReportAndAdminRoutes()); }
TEST_F(ClientRoutesTest, GovernanceAndIntegrationSettings) { Check(SettingsRoutes()); }

}  // namespace
}  // namespace ludra::cli
