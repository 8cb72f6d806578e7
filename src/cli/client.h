// The client's one way to the coordinator: a base address, a bearer token and an HTTP client,
// with one method per route. Each method accepts exactly one success status; anything else,
// redirections and other 2xx statuses included, fails naming the method, the path with its query
// and the status (never the coordinator's reason text). The client holds no other state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/record_reader.h"
#include "cli/replies.h"
#include "net/http_client.h"
#include "net/json_exchange.h"
#include "records/audit.h"
#include "records/auth.h"
#include "records/coordination.h"
#include "records/diag.h"
#include "records/file.h"
#include "records/integrations.h"
#include "records/land.h"
#include "records/ledger.h"
#include "records/project.h"
#include "records/report.h"
#include "records/settings.h"
#include "records/task.h"
#include "records/worker.h"

namespace ludra::cli {

// Every JSON call and download of the client must finish within this.
inline constexpr std::chrono::seconds kClientTimeout{30};

// Receives a download's content piece by piece; an error stops the transfer.
using Writer = std::function<Status(std::string_view chunk)>;

// text escaped as one path segment. Every id or name the client puts into a path goes through
// this, so "a/b" or "../x" stays one segment and can never address another route; "." and ".."
// are escaped too, since proxies and clients resolve them as dot segments.
std::string PathSegment(std::string_view text);

// What a list read record by record does: item gets each record as its text arrives; restart
// comes before the records are given again from the start, when the answer was not in the plain
// form and the ordinary reader read it whole. item uses only the fields in uses
// (scan::Fields<&T::a, &T::b>()): the others may be left as a new record has them. expect, when
// set, is told the answer's length before the first record, when the coordinator says it.
template <class T>
struct Each {
  std::function<void(T&&)> item;
  std::function<void()> restart;
  uint64_t uses = scan::kAllFields;
  std::function<void(size_t length)> expect = {};
};

class Client {
 public:
  Client(std::string base_url, std::string token,
         std::chrono::milliseconds timeout = kClientTimeout);

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  std::chrono::milliseconds timeout() const { return http_.timeout(); }

  // One JSON exchange. body is a record to send as JSON, or nullptr for no body at all; out points
  // where the answer is decoded, or is nullptr to leave it unread. path carries its query and is
  // appended to the base address unchanged.
  template <class In = std::nullptr_t, class Out = std::nullptr_t>
  [[nodiscard]] Status DoJSON(std::stop_token stop, std::string_view method, std::string_view path,
                              const In& body, Out out, int want) const;

  // Tasks and files.
  [[nodiscard]] Result<std::string> CreateTask(std::stop_token stop,
                                               const records::Task& task) const;
  [[nodiscard]] Result<std::vector<records::Task>> ListTasks(std::stop_token stop,
                                                             std::string_view status,
                                                             std::string_view project) const;
  // ListTasks without holding the list: each task goes to on_task as its text arrives. An answer
  // not in the coordinator's plain form is read again whole by the ordinary reader, whose tasks
  // on_task then sees after on_restart, or whose error is returned as ListTasks returns it.
  [[nodiscard]] Status ForEachTask(std::stop_token stop, std::string_view status,
                                   std::string_view project,
                                   const std::function<void(records::Task&&)>& on_task,
                                   const std::function<void()>& on_restart) const;
  [[nodiscard]] Status SetTaskProject(std::stop_token stop, std::string_view id,
                                      std::string_view project) const;
  // Sends {"branch", "base"} only when branch is not empty.
  [[nodiscard]] Result<LandResult> LandTask(std::stop_token stop, std::string_view id,
                                            std::string_view branch, std::string_view base) const;
  // Streams the local file without a time-out.
  [[nodiscard]] Result<records::File> UploadInlineFile(std::stop_token stop, std::string_view task,
                                                       std::string_view name, std::string_view kind,
                                                       const std::string& local_path,
                                                       std::string_view src) const;
  [[nodiscard]] Result<records::File> GetFileMeta(std::stop_token stop, std::string_view id) const;
  [[nodiscard]] Result<std::vector<records::File>> ListTaskFiles(std::stop_token stop,
                                                                 std::string_view task) const;
  // Streams the content into write; the stored name from "X-File-Name" ("" when absent).
  [[nodiscard]] Result<std::string> DownloadFile(std::stop_token stop, std::string_view id,
                                                 const Writer& write) const;

  // Workers, endpoints, model scores and the runner channel.
  [[nodiscard]] Result<std::vector<records::Worker>> ListWorkers(std::stop_token stop) const;
  // The list methods with an Each read the list record by record, without holding it; they fail
  // as the methods that return the list do.
  [[nodiscard]] Status ListWorkers(std::stop_token stop, const Each<records::Worker>& each) const;
  [[nodiscard]] Result<std::string> RegisterWorker(std::stop_token stop, std::string_view name,
                                                   const records::StrList& capabilities,
                                                   const records::JSONMap& metadata) const;
  [[nodiscard]] Status DeleteWorker(std::stop_token stop, std::string_view id) const;
  [[nodiscard]] Result<std::vector<records::Endpoint>> ListEndpoints(std::stop_token stop) const;
  [[nodiscard]] Result<std::string> AddEndpoint(std::stop_token stop,
                                                const records::Endpoint& endpoint) const;
  [[nodiscard]] Status DeleteEndpoint(std::stop_token stop, std::string_view id) const;
  [[nodiscard]] Status SetModelCapability(std::stop_token stop, std::string_view model,
                                          double score) const;
  [[nodiscard]] Result<std::vector<records::ModelCapability>> ListModelCapability(
      std::stop_token stop) const;
  [[nodiscard]] Result<records::EnrollProfile> GetEnrollProfile(std::stop_token stop) const;
  // The served runner's SHA-256. A 404 (no runner served) fails with Errc::not_found.
  [[nodiscard]] Result<std::string> RunnerVersion(std::stop_token stop) const;
  // Streams the served runner into write; its "X-Runner-Sha256" ("" when absent).
  [[nodiscard]] Result<std::string> DownloadRunnerBinary(std::stop_token stop,
                                                         const Writer& write) const;

  // Coordination between sessions.
  [[nodiscard]] Result<std::string> CreateClaim(std::stop_token stop,
                                                const records::Claim& claim) const;
  [[nodiscard]] Result<std::vector<records::Claim>> ListClaims(std::stop_token stop,
                                                               std::string_view project) const;
  [[nodiscard]] Status ListClaims(std::stop_token stop, std::string_view project,
                                  const Each<records::Claim>& each) const;
  [[nodiscard]] Status ReleaseClaim(std::stop_token stop, std::string_view id,
                                    std::string_view worker) const;
  [[nodiscard]] Result<std::string> SendMessage(std::stop_token stop,
                                                const records::Message& message) const;
  [[nodiscard]] Result<std::vector<records::Message>> Inbox(std::stop_token stop,
                                                            std::string_view project,
                                                            std::string_view to,
                                                            bool unacked_only) const;
  [[nodiscard]] Status AckMessage(std::stop_token stop, std::string_view id) const;
  [[nodiscard]] Result<std::vector<records::Job>> ListJobs(std::stop_token stop,
                                                           std::string_view host,
                                                           std::string_view project) const;
  [[nodiscard]] Status ListJobs(std::stop_token stop, std::string_view host,
                                std::string_view project, const Each<records::Job>& each) const;
  [[nodiscard]] Status DeleteJob(std::stop_token stop, std::string_view name) const;
  [[nodiscard]] Status SetFact(std::stop_token stop, std::string_view project, std::string_view key,
                               std::string_view value) const;
  [[nodiscard]] Result<std::string> GetFact(std::stop_token stop, std::string_view project,
                                            std::string_view key) const;
  [[nodiscard]] Result<std::vector<records::Fact>> ListFacts(std::stop_token stop,
                                                             std::string_view project) const;
  [[nodiscard]] Status ListFacts(std::stop_token stop, std::string_view project,
                                 const Each<records::Fact>& each) const;
  // The path of the copy on the coordinator's machine.
  [[nodiscard]] Result<std::string> Backup(std::stop_token stop) const;
  [[nodiscard]] Result<std::vector<records::Project>> ListProjects(std::stop_token stop) const;
  [[nodiscard]] Result<std::string> GetProtocol(std::stop_token stop,
                                                std::string_view project) const;
  [[nodiscard]] Status SetProtocol(std::stop_token stop, std::string_view project,
                                   std::string_view content) const;

  // Reports and forges.
  [[nodiscard]] Result<std::string> CreateReport(std::stop_token stop,
                                                 const records::Report& report) const;
  [[nodiscard]] Result<std::vector<records::Report>> ListReports(std::stop_token stop,
                                                                 std::string_view kind,
                                                                 std::string_view status,
                                                                 std::string_view project) const;
  [[nodiscard]] Status ListReports(std::stop_token stop, std::string_view kind,
                                   std::string_view status, std::string_view project,
                                   const Each<records::Report>& each) const;
  [[nodiscard]] Status SetGitHub(std::stop_token stop, std::string_view project,
                                 std::string_view repo, std::string_view token) const;
  [[nodiscard]] Result<JSONObject> GetGitHub(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Status SetForge(std::stop_token stop, std::string_view project,
                                std::string_view provider, std::string_view server_url,
                                std::string_view repo, std::string_view token) const;
  [[nodiscard]] Result<JSONObject> GetForge(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Status DeleteForge(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Status SetForgeDefault(std::stop_token stop, std::string_view provider,
                                       std::string_view server_url, std::string_view owner,
                                       std::string_view token) const;

  // Administration.
  [[nodiscard]] Result<NewToken> CreateToken(std::stop_token stop, std::string_view name,
                                             std::string_view role, std::string_view project) const;
  [[nodiscard]] Result<std::vector<records::TokenInfo>> ListTokens(std::stop_token stop) const;
  [[nodiscard]] Status RevokeToken(std::stop_token stop, std::string_view id) const;
  [[nodiscard]] Result<records::Account> CreateAccount(
      std::stop_token stop, std::string_view username, std::string_view password,
      std::string_view display_name, std::string_view role, std::string_view project) const;
  [[nodiscard]] Status SetAccountDisabled(std::stop_token stop, std::string_view id,
                                          bool disabled) const;
  [[nodiscard]] Status SetAccountRole(std::stop_token stop, std::string_view id,
                                      std::string_view role) const;
  [[nodiscard]] Status DeleteAccount(std::stop_token stop, std::string_view id) const;
  [[nodiscard]] Result<std::vector<records::Account>> ListAccounts(std::stop_token stop) const;
  // limit 0 or below leaves the coordinator's default.
  [[nodiscard]] Result<std::vector<records::AuditEntry>> ListAudit(std::stop_token stop,
                                                                   int64_t limit) const;
  [[nodiscard]] Result<records::AuditVerification> AuditVerify(std::stop_token stop) const;
  [[nodiscard]] Result<records::CostSummary> Cost(std::stop_token stop, int64_t since) const;
  // Empty texts and numbers of 0 or below are left out of the query.
  [[nodiscard]] Result<std::vector<records::DiagEntry>> ListDiag(std::stop_token stop,
                                                                 std::string_view level,
                                                                 std::string_view task,
                                                                 int64_t since,
                                                                 int64_t limit) const;

  // Governance settings.
  [[nodiscard]] Result<std::string> GetFrontier(std::stop_token stop) const;
  [[nodiscard]] Result<std::string> SetFrontier(std::stop_token stop, std::string_view mode) const;
  [[nodiscard]] Result<BudgetInfo> GetBudget(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Status SetBudget(std::stop_token stop, std::string_view project,
                                 double monthly_limit, int64_t alert_pct, bool hard_stop) const;
  [[nodiscard]] Status DeleteBudget(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Result<PolicyInfo> GetPolicy(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Status SetPolicy(std::stop_token stop, std::string_view project,
                                 bool local_only) const;
  [[nodiscard]] Status DeletePolicy(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Result<LandPolicyInfo> GetLandPolicy(std::stop_token stop,
                                                     std::string_view project) const;
  [[nodiscard]] Status SetLandPolicy(std::stop_token stop, std::string_view project,
                                     int64_t min_approvers,
                                     const records::StrList& allowed_landers) const;
  [[nodiscard]] Status DeleteLandPolicy(std::stop_token stop, std::string_view project) const;

  // Integration settings.
  [[nodiscard]] Result<TrackerInfo> GetTracker(std::stop_token stop,
                                               std::string_view project) const;
  [[nodiscard]] Status SetTracker(std::stop_token stop, const records::TrackerConfig& config) const;
  [[nodiscard]] Status DeleteTracker(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Result<NotifyInfo> GetNotify(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Status SetNotify(std::stop_token stop, const records::NotifyTarget& target) const;
  // An empty target removes every target of the project.
  [[nodiscard]] Status DeleteNotify(std::stop_token stop, std::string_view project,
                                    std::string_view target) const;
  [[nodiscard]] Result<JSONObject> TestNotify(std::stop_token stop, std::string_view project) const;
  [[nodiscard]] Result<SSOInfo> GetSSO(std::stop_token stop) const;
  [[nodiscard]] Status SetSSO(std::stop_token stop, const records::SSOConfig& config) const;
  [[nodiscard]] Result<SAMLInfo> GetSAML(std::stop_token stop) const;
  [[nodiscard]] Status SetSAML(std::stop_token stop, const records::SAMLConfig& config) const;

 private:
  using Decode = std::function<Status(const net::JsonReply& reply)>;

  // The answer of a bodiless exchange as it arrives: each piece of an answer of the wanted status
  // goes to feed, and finish then reads the whole of it.
  struct Pieces {
    std::function<void(std::string_view piece, int64_t length)> feed;  // length: -1 when unsaid
    std::function<Status()> finish;
  };

  // doJSON without the types: body_json is the encoded body (none when absent), decode reads the
  // answer of the wanted status (none leaves it unread).
  Status Exchange(std::stop_token stop, std::string_view method, std::string_view path,
                  std::optional<std::string> body_json, const Decode& decode, int want) const;
  // A GET of a list of records, read record by record into each.
  template <class T>
  Status StreamList(std::stop_token stop, std::string_view path, const Each<T>& each) const;
  // Exchange without a body, its answer read piece by piece: the same request and the same
  // failures.
  Status StreamExchange(std::stop_token stop, std::string_view method, std::string_view path,
                        const Pieces& pieces, int want) const;
  // base_url_ + path, checked to parse.
  Result<std::string> Url(std::string_view path) const;
  // A request for base_url_ + path with the bearer token; the address's parse error when it does
  // not parse.
  Result<net::ClientRequest> NewRequest(std::stop_token stop, std::string_view method,
                                        std::string_view path) const;
  // The raw download both transfers share: copy_failed tells a failure of write (or of the
  // transfer after the answer began) from one before the answer.
  Result<net::ClientResponse> Download(net::ClientRequest req, const Writer& write,
                                       bool& copy_failed) const;

  std::string base_url_;
  std::string token_;
  net::HttpClient http_;
};

template <class In, class Out>
Status Client::DoJSON(std::stop_token stop, std::string_view method, std::string_view path,
                      const In& body, Out out, int want) const {
  std::optional<std::string> body_json;
  if constexpr (!std::is_null_pointer_v<In>) {
    auto text = net::json_body(body);
    if (!text) return fail(text.error());
    body_json = std::move(*text);
  }
  if constexpr (std::is_null_pointer_v<In> && std::is_pointer_v<Out>) {
    using Answer = std::remove_pointer_t<Out>;
    if constexpr (scan::ListOfRecords<Answer>()) {
      // A list is read as it arrives, while the rest is still on its way; the text is kept for
      // the ordinary reader in case the list is not in the plain form.
      if (out != nullptr) {
        using Item = typename Answer::value_type;
        std::vector<Item> items;
        std::string text;
        ListDecoder<Item> decoder(&items);
        Pieces pieces;
        pieces.feed = [&](std::string_view piece, int64_t length) {
          if (text.empty() && length > 0) text.reserve(static_cast<size_t>(length));
          text.append(piece);
          decoder.Continue(text);
          // Room for as many records as the first ones suggest the whole answer holds.
          if (length > 0 && items.capacity() < 64 && items.size() >= 8) {
            items.reserve(items.size() * static_cast<size_t>(length) / text.size() * 9 / 8);
          }
        };
        pieces.finish = [&]() -> Status {
          decoder.Continue(text, /*end=*/true);
          if (!decoder.Whole()) return json::decode(text, *out, json::kMaxListValues);
          if constexpr (scan::IsList<Answer>::value) {
            if (decoder.Absent()) {
              out->set_absent();
              return {};
            }
          }
          *out = Answer(std::move(items));
          return {};
        };
        return StreamExchange(std::move(stop), method, path, pieces, want);
      }
    }
  }
  Decode decode;
  if constexpr (!std::is_null_pointer_v<Out>) {
    if (out != nullptr) {
      decode = [out](const net::JsonReply& reply) { return ReadAnswer(reply.body, *out); };
    }
  }
  return Exchange(std::move(stop), method, path, std::move(body_json), decode, want);
}

template <class T>
Status Client::StreamList(std::stop_token stop, std::string_view path, const Each<T>& each) const {
  ListDecoder<T> decoder(each.item, each.uses);
  // Kept for the ordinary reader, should the answer not be in the plain form; the decoder reads
  // it where it lies.
  std::string text;
  Pieces pieces;
  pieces.feed = [&](std::string_view piece, int64_t length) {
    if (text.empty() && length > 0) {
      text.reserve(static_cast<size_t>(length));
      if (each.expect) each.expect(static_cast<size_t>(length));
    }
    text.append(piece);
    decoder.Continue(text);
  };
  pieces.finish = [&]() -> Status {
    decoder.Continue(text, /*end=*/true);
    if (decoder.Whole()) return {};
    std::vector<T> all;
    if (auto st = json::decode(text, all, json::kMaxListValues); !st) return st;
    each.restart();
    for (T& item : all) each.item(std::move(item));
    return {};
  };
  return StreamExchange(std::move(stop), "GET", path, pieces, 200);
}

}  // namespace ludra::cli
