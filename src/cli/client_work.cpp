// Routes of the work itself: tasks, files, workers, endpoints, the runner channel, and the
// coordination records agent sessions share.
#include "base/url.h"
#include "cli/client.h"
#include "cli/client_wire.h"
#include "records/wire.h"

namespace ludra::cli {

namespace {

using records::IdAnswer;
using wire::OptionalQuery;
using wire::Wrapped;

// Body for POST /models/capability: a model name with its score. The score starts at 0, so a
// default-built body still carries a number.
struct CapabilityBody {
  std::string model;
  double score = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("model", &CapabilityBody::model),
                      json::field("score", &CapabilityBody::score)};
  }
};

// Body for PUT /facts. Unlike GetFact's query, the project is always sent here, even when it is
// empty.
struct FactBody {
  std::string project;
  std::string key;
  std::string value;
  static constexpr auto json_fields() {
    return std::tuple{json::field("project", &FactBody::project),
                      json::field("key", &FactBody::key), json::field("value", &FactBody::value)};
  }
};

}  // namespace

// Posts the whole task record as the body and returns only the id from the answer. A failure gets
// the prefix "create task".
Result<std::string> Client::CreateTask(std::stop_token stop, const records::Task& task) const {
  IdAnswer answer;
  auto st = DoJSON(std::move(stop), "POST", "/tasks", task, &answer, 200);
  if (!st) return fail(wrap("create task", st.error()));
  return answer.id;
}

// OptionalQuery leaves out an empty status or project. Project "web" with status "" gives
// "/tasks?project=web", and both empty give plain "/tasks", which puts no filter on the list.
Result<std::vector<records::Task>> Client::ListTasks(std::stop_token stop, std::string_view status,
                                                     std::string_view project) const {
  std::vector<records::Task> tasks;
  std::string path = "/tasks" + OptionalQuery({{"project", project}, {"status", status}});
  auto st = DoJSON(std::move(stop), "GET", path, nullptr, &tasks, 200);
  if (!st) return fail(wrap("list tasks", st.error()));
  return tasks;
}

// Unlike most routes here, the error comes back as DoJSON gives it, with no prefix. Success is a
// 204, and no answer is read.
Status Client::SetTaskProject(std::stop_token stop, std::string_view id,
                              std::string_view project) const {
  return DoJSON(std::move(stop), "POST", "/tasks/" + PathSegment(id) + "/project",
                records::ProjectBody{std::string(project)}, nullptr, 204);
}

// With an empty branch the POST has no body at all, so base is not sent either; only a non-empty
// branch sends both in a LandBody. Either way the answer is read into LandResult, and a failure
// comes back without a prefix.
Result<LandResult> Client::LandTask(std::stop_token stop, std::string_view id,
                                    std::string_view branch, std::string_view base) const {
  const std::string path = "/tasks/" + PathSegment(id) + "/land";
  LandResult result;
  Status st;
  if (branch.empty()) {
    st = DoJSON(std::move(stop), "POST", path, nullptr, &result, 200);
  } else {
    st = DoJSON(std::move(stop), "POST", path,
                records::LandBody{std::string(branch), std::string(base)}, &result, 200);
  }
  if (!st) return fail(st.error());
  return result;
}

// Reads the file's record from its "/meta" route. Errors come back unprefixed.
Result<records::File> Client::GetFileMeta(std::stop_token stop, std::string_view id) const {
  records::File file;
  auto st =
      DoJSON(std::move(stop), "GET", "/files/" + PathSegment(id) + "/meta", nullptr, &file, 200);
  if (!st) return fail(st.error());
  return file;
}

// Lists the file records under one task. Errors come back unprefixed.
Result<std::vector<records::File>> Client::ListTaskFiles(std::stop_token stop,
                                                         std::string_view task) const {
  std::vector<records::File> files;
  auto st = DoJSON(std::move(stop), "GET", "/tasks/" + PathSegment(task) + "/files", nullptr,
                   &files, 200);
  if (!st) return fail(st.error());
  return files;
}

// Reads the whole list into memory at once. The overload below hands each worker to a callback
// instead.
Result<std::vector<records::Worker>> Client::ListWorkers(std::stop_token stop) const {
  std::vector<records::Worker> workers;
  auto st = DoJSON(std::move(stop), "GET", "/workers", nullptr, &workers, 200);
  if (!st) return fail(wrap("list workers", st.error()));
  return workers;
}

// Streams "/workers" through StreamList, calling each once per record. Wrapped adds a prefix only
// when there is a failure.
Status Client::ListWorkers(std::stop_token stop, const Each<records::Worker>& each) const {
  return Wrapped("list workers", StreamList(std::move(stop), "/workers", each));
}

// Capabilities and metadata are sent as given, and the last RegisterBody field is left empty. The
// answer is decoded as a full Worker record, and only its id is returned.
Result<std::string> Client::RegisterWorker(std::stop_token stop, std::string_view name,
                                           const records::StrList& capabilities,
                                           const records::JSONMap& metadata) const {
  records::Worker answer;
  auto st =
      DoJSON(std::move(stop), "POST", "/workers/register",
             records::RegisterBody{std::string(name), capabilities, metadata, {}}, &answer, 200);
  if (!st) return fail(wrap("register worker", st.error()));
  return answer.id;
}

// Expects a 204 and reads no answer. Errors come back unprefixed.
Status Client::DeleteWorker(std::stop_token stop, std::string_view id) const {
  return DoJSON(std::move(stop), "DELETE", "/workers/" + PathSegment(id), nullptr, nullptr, 204);
}

Result<std::vector<records::Endpoint>> Client::ListEndpoints(std::stop_token stop) const {
  std::vector<records::Endpoint> endpoints;
  auto st = DoJSON(std::move(stop), "GET", "/endpoints", nullptr, &endpoints, 200);
  if (!st) return fail(wrap("list endpoints", st.error()));
  return endpoints;
}

// Posts the endpoint record and returns the id from the answer.
Result<std::string> Client::AddEndpoint(std::stop_token stop,
                                        const records::Endpoint& endpoint) const {
  IdAnswer answer;
  auto st = DoJSON(std::move(stop), "POST", "/endpoints", endpoint, &answer, 200);
  if (!st) return fail(wrap("add endpoint", st.error()));
  return answer.id;
}

Status Client::DeleteEndpoint(std::stop_token stop, std::string_view id) const {
  return DoJSON(std::move(stop), "DELETE", "/endpoints/" + PathSegment(id), nullptr, nullptr, 204);
}

// Expects a 200 but passes no answer object, so the reply's contents are not read. A failure gets
// "set model capability" through Wrapped.
Status Client::SetModelCapability(std::stop_token stop, std::string_view model,
                                  double score) const {
  return Wrapped("set model capability",
                 DoJSON(std::move(stop), "POST", "/models/capability",
                        CapabilityBody{std::string(model), score}, nullptr, 200));
}

Result<std::vector<records::ModelCapability>> Client::ListModelCapability(
    std::stop_token stop) const {
  std::vector<records::ModelCapability> scores;
  auto st = DoJSON(std::move(stop), "GET", "/models/capability", nullptr, &scores, 200);
  if (!st) return fail(wrap("list model capability", st.error()));
  return scores;
}

Result<records::EnrollProfile> Client::GetEnrollProfile(std::stop_token stop) const {
  records::EnrollProfile profile;
  auto st = DoJSON(std::move(stop), "GET", "/enroll", nullptr, &profile, 200);
  if (!st) return fail(wrap("get enroll profile", st.error()));
  return profile;
}

// Only the sha256 field of the answer is returned.
Result<std::string> Client::RunnerVersion(std::stop_token stop) const {
  records::RunnerVersionAnswer answer;
  auto st = DoJSON(std::move(stop), "GET", "/runner/version", nullptr, &answer, 200);
  if (!st) return fail(wrap("runner version", st.error()));  // a 404 stays Errc::not_found
  return answer.sha256;
}

Result<std::string> Client::CreateClaim(std::stop_token stop, const records::Claim& claim) const {
  IdAnswer answer;
  auto st = DoJSON(std::move(stop), "POST", "/claims", claim, &answer, 200);
  if (!st) return fail(wrap("create claim", st.error()));
  return answer.id;
}

// An empty project leaves the query out, which is how RunClaims --all lists claims across all
// projects. Any other value gives "/claims?project=" followed by that value.
Result<std::vector<records::Claim>> Client::ListClaims(std::stop_token stop,
                                                       std::string_view project) const {
  std::vector<records::Claim> claims;
  auto st = DoJSON(std::move(stop), "GET", "/claims" + OptionalQuery({{"project", project}}),
                   nullptr, &claims, 200);
  if (!st) return fail(wrap("list claims", st.error()));
  return claims;
}

Status Client::ListClaims(std::stop_token stop, std::string_view project,
                          const Each<records::Claim>& each) const {
  return Wrapped(
      "list claims",
      StreamList(std::move(stop), "/claims" + OptionalQuery({{"project", project}}), each));
}

// The worker is always appended as "?worker=" after query escaping, even when it is empty, unlike
// the optional filters elsewhere in this file.
Status Client::ReleaseClaim(std::stop_token stop, std::string_view id,
                            std::string_view worker) const {
  return DoJSON(std::move(stop), "DELETE",
                "/claims/" + PathSegment(id) + "?worker=" + url::query_escape(worker), nullptr,
                nullptr, 204);
}

Result<std::string> Client::SendMessage(std::stop_token stop,
                                        const records::Message& message) const {
  IdAnswer answer;
  auto st = DoJSON(std::move(stop), "POST", "/messages", message, &answer, 200);
  if (!st) return fail(wrap("send message", st.error()));
  return answer.id;
}

// unacked_only maps to "1" or to "", and "" drops the key. Project "p", to "" and unacked_only
// true ask for "/messages?project=p&unacked=1", with keys ascending; false leaves no unacked key
// at all.
Result<std::vector<records::Message>> Client::Inbox(std::stop_token stop, std::string_view project,
                                                    std::string_view to, bool unacked_only) const {
  std::vector<records::Message> messages;
  std::string path =
      "/messages" +
      OptionalQuery({{"project", project}, {"to", to}, {"unacked", unacked_only ? "1" : ""}});
  auto st = DoJSON(std::move(stop), "GET", path, nullptr, &messages, 200);
  if (!st) return fail(wrap("inbox", st.error()));
  return messages;
}

// Expects a 204 with no answer. Errors come back unprefixed.
Status Client::AckMessage(std::stop_token stop, std::string_view id) const {
  return DoJSON(std::move(stop), "POST", "/messages/" + PathSegment(id) + "/ack", nullptr, nullptr,
                204);
}

// Host and project are both optional filters. Host "" with project "x" asks for "/jobs?project=x".
Result<std::vector<records::Job>> Client::ListJobs(std::stop_token stop, std::string_view host,
                                                   std::string_view project) const {
  std::vector<records::Job> jobs;
  std::string path = "/jobs" + OptionalQuery({{"host", host}, {"project", project}});
  auto st = DoJSON(std::move(stop), "GET", path, nullptr, &jobs, 200);
  if (!st) return fail(wrap("list jobs", st.error()));
  return jobs;
}

Status Client::ListJobs(std::stop_token stop, std::string_view host, std::string_view project,
                        const Each<records::Job>& each) const {
  return Wrapped("list jobs",
                 StreamList(std::move(stop),
                            "/jobs" + OptionalQuery({{"host", host}, {"project", project}}), each));
}

Status Client::DeleteJob(std::stop_token stop, std::string_view name) const {
  return DoJSON(std::move(stop), "DELETE", "/jobs/" + PathSegment(name), nullptr, nullptr, 204);
}

// Uses PUT and expects a 204. The error carries no prefix.
Status Client::SetFact(std::stop_token stop, std::string_view project, std::string_view key,
                       std::string_view value) const {
  return DoJSON(std::move(stop), "PUT", "/facts",
                FactBody{std::string(project), std::string(key), std::string(value)}, nullptr, 204);
}

Result<std::string> Client::GetFact(std::stop_token stop, std::string_view project,
                                    std::string_view key) const {
  // The key is sent even when empty; the project only when set.
  url::Values q;
  q.set("key", std::string(key));
  if (!project.empty()) q.set("project", std::string(project));
  wire::ValueAnswer answer;
  // The query always holds "key", so the "?" is always needed. Only the value field of the answer
  // is returned.
  auto st = DoJSON(std::move(stop), "GET", "/facts?" + url::encode_query(q), nullptr, &answer, 200);
  if (!st) return fail(wrap("get fact", st.error()));
  return answer.value;
}

Result<std::vector<records::Fact>> Client::ListFacts(std::stop_token stop,
                                                     std::string_view project) const {
  std::vector<records::Fact> facts;
  auto st = DoJSON(std::move(stop), "GET", "/facts" + OptionalQuery({{"project", project}}),
                   nullptr, &facts, 200);
  if (!st) return fail(wrap("list facts", st.error()));
  return facts;
}

Status Client::ListFacts(std::stop_token stop, std::string_view project,
                         const Each<records::Fact>& each) const {
  return Wrapped("list facts", StreamList(std::move(stop),
                                          "/facts" + OptionalQuery({{"project", project}}), each));
}

// Returns the path the coordinator reports for the backup it wrote.
Result<std::string> Client::Backup(std::stop_token stop) const {
  wire::PathAnswer answer;
  auto st = DoJSON(std::move(stop), "POST", "/backup", nullptr, &answer, 200);
  if (!st) return fail(wrap("backup", st.error()));
  return answer.path;
}

Result<std::vector<records::Project>> Client::ListProjects(std::stop_token stop) const {
  std::vector<records::Project> projects;
  auto st = DoJSON(std::move(stop), "GET", "/projects", nullptr, &projects, 200);
  if (!st) return fail(wrap("list projects", st.error()));
  return projects;
}

// ProjectQuery always adds "?project=", so an empty project is sent as an empty value rather than
// left out. The text is taken from the answer's content field.
Result<std::string> Client::GetProtocol(std::stop_token stop, std::string_view project) const {
  wire::ContentBody answer;
  auto st = DoJSON(std::move(stop), "GET", "/protocol" + wire::ProjectQuery(project), nullptr,
                   &answer, 200);
  if (!st) return fail(wrap("get protocol", st.error()));
  return answer.content;
}

// Sends the text in the same ContentBody shape that GetProtocol reads back, and expects a 204.
Status Client::SetProtocol(std::stop_token stop, std::string_view project,
                           std::string_view content) const {
  return DoJSON(std::move(stop), "PUT", "/protocol" + wire::ProjectQuery(project),
                wire::ContentBody{std::string(content)}, nullptr, 204);
}

}  // namespace ludra::cli
