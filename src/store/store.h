// The coordinator's store of record: one SQLite file, one connection.
//
// Threading: one Store serves every thread of its process. All statements run on the one
// connection under Db's mutex, one at a time, each reading its rows to the end. claim_mu_ makes
// each dispatch decision one critical section. Audit rows and ledger entries are written by group
// commit: appenders queue under appends_mu_, which is never held while the connection is, and the
// first one to find no commit running writes the whole queue in one transaction while the others
// wait for its outcome. Lock order: claim_mu_ before the connection mutex. Only a transaction
// (Db::Transaction) holds the connection across other store calls, and those never take claim_mu_
// nor append (an appender inside one would wait for a commit that needs its connection).
// Every operation that writes a row and the event announcing it does both in one transaction.
// The secret key, the reactor flag, the blob folder and the frontier-mode source are set before
// the store serves and read afterwards without a lock.
//
// The class is the store's public API, one section per area, each defined in the area's .cpp;
// helpers stay in those files as free functions over the connection.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "records/audit.h"
#include "records/auth.h"
#include "records/codecs.h"
#include "records/coordination.h"
#include "records/diag.h"
#include "records/file.h"
#include "records/integrations.h"
#include "records/land.h"
#include "records/ledger.h"
#include "records/pipeline.h"
#include "records/project.h"
#include "records/report.h"
#include "records/settings.h"
#include "records/task.h"
#include "records/worker.h"
#include "store/db.h"
#include "store/memo.h"
#include "store/records_names.h"

namespace ludra::store {

// The single not-found value; wrapped behind an operation's prefix it stays not-found.
Error ErrNotFound();

// A new 16-character lower-case hexadecimal identifier from 8 random bytes.
std::string genID();

// The current time in Unix seconds.
int64_t unixNow();

// The digest under which a bearer secret is stored and looked up (SHA-256 of the whole secret, in
// lower-case hex): what may be kept of a secret after its request has read it.
std::string hashSecret(std::string_view secret);

// The 32-byte key for secrets at rest from the key file at path; a missing file is created with
// 32 random bytes (mode 0600). A file that exists but cannot be read is an error, never replaced.
[[nodiscard]] Result<std::string> LoadOrCreateKey(const std::string& path);

// Whether name is a backup a crash cut short ("ludra-...db.tmp", or a file SQLite keeps beside
// one); such a file never counts as a backup.
bool IsUnfinishedBackupName(std::string_view name);
// Removes every unfinished backup in the backups folder dir and answers how many files went; a
// missing folder holds none. Start-up calls it before anything writes a backup.
[[nodiscard]] Result<int> RemoveUnfinishedBackups(const std::string& dir);

// Whose rotation a backup joins: each user's backups are pruned only among that user's own, so no
// user can rotate out an administrator's copy or another user's.
enum class BackupParty { admin, user };
// The name every backup of the user party (a PartyOf key) begins with: "ludra-user-" and a digest
// of the key, so the name tells whose it is without showing who.
std::string UserBackupPrefix(std::string_view party);

// A task an alert of the notification loop is about (see the pending-alert reads of Store).
struct AlertTask {
  std::string id;
  std::string brief;
  std::string project;
  std::string result_ref;
};

// Whom a sign-on made an account for: the identity provider's issuer and its subject identifier.
// An empty subject records nobody.
struct SignOnIdentity {
  std::string issuer;
  std::string subject;
};

// How an account came to be: by an administrator, self sign-up, SCIM, or a sign-on. Accounts from
// before this was recorded count as an administrator's.
enum class AccountOrigin { admin, signup, scim, oidc, saml };
// The stored word: "admin", "signup", "scim", "oidc", "saml".
std::string_view OriginWord(AccountOrigin origin);

// A project's budget with its spend since a month's start.
struct BudgetAlertState {
  std::string project;
  double monthly_limit = 0;
  int64_t alert_pct = 0;
  bool hard_stop = false;
  double spend = 0;
};

// The free space every store keeps on its disks (0, the default: none), set once at start.
void SetDiskReserve(uint64_t bytes);
uint64_t DiskReserve();
// The words a refusal for the reserve carries (its code is Errc::no_room).
inline constexpr std::string_view kNoRoomText = "refused to keep the disk's free-space reserve";
// The most one party may hold on the disk (0, the default: no bound), set once at start: its
// uploads' bytes together, and apart from them the bytes of its kept backups.
void SetPartyDiskBound(uint64_t bytes);
uint64_t PartyDiskBound();
// The words a refusal for that bound carries (its code is Errc::no_room).
inline constexpr std::string_view kPartyBoundText =
    "refused to keep the bound on what one party stores";

// Who an upload is stored for: the party's key (as the api keys what a party registers), recorded
// with the file's row; an empty key records nobody. PartyDiskBound() applies unless exempt.
struct UploadParty {
  std::string key;
  bool exempt = false;
};

class Store {
 public:
  // ---- opening, setup before serving, closing (store.cpp) ----
  // Opens or creates the database file, applies the schema and every migration. With hold_lock the
  // store first takes the one-coordinator lock on the file itself (base/process_lock.h), held
  // until Close: a file another process (or another store) holds is refused as a conflict naming
  // the holder's pid.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                           bool hold_lock = false);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Writes what is still queued for the group commit first.
  ~Store();

  // Sets the key for secrets at rest; empty keeps secrets in plain text.
  void SetSecretKey(std::string key) { secret_key_ = std::move(key); }

  // Whether the pipeline reactor drives this database. When it does, dispatch holds back a queued
  // parent of a pipeline template until the reactor has taken it up. Tenant stores leave it off.
  void SetReactorDriven(bool on) {
    reactor_driven_ = on;
    dispatch_gen_.fetch_add(1);
  }
  bool ReactorDriven() const { return reactor_driven_; }

  [[nodiscard]] Status Close();

  // ---- workers, endpoints and events (workers.cpp, events.cpp) ----
  // Registers a new name ("worker.registered"), or gives the worker of a known name the new
  // capabilities and status "idle" (no event; the returned metadata is empty either way).
  // registered_by names the party that registered a new name (kept on re-registration); rows
  // that carry none belong to no one but an admin. With refuse_held_name a new name that an
  // account or API token holds (NameHeldByPerson) is refused as a conflict, so the worker cannot
  // speak as them; a known name re-registers either way. instance names the runner process
  // (kept across its restarts); a known name held by another instance that was heard from within
  // kLiveWorkerWindow is refused as a conflict with the reason, so that two processes never
  // share one worker's claims. An empty instance (an older runner) is never refused.
  [[nodiscard]] Result<Worker> RegisterWorker(std::string_view name, const StrList& capabilities,
                                              std::string_view registered_by = {},
                                              bool refuse_held_name = false,
                                              std::string_view instance = {});
  // How long a worker counts as running since it was last heard from (registration, heartbeat).
  static constexpr int64_t kLiveWorkerWindow = 90;
  // Who registered each worker whose id or name is id_or_name ("" for no one recorded); empty
  // when no worker has it.
  [[nodiscard]] Result<std::vector<std::string>> WorkerRegistrants(std::string_view id_or_name);
  [[nodiscard]] Status Heartbeat(std::string_view worker_id, std::string_view status);
  // Every worker, by name (null on the wire when there is none).
  [[nodiscard]] Result<json::List<Worker>> ListWorkers();
  [[nodiscard]] Result<Worker> GetWorker(std::string_view worker_id);
  [[nodiscard]] Status SetWorkerMetadata(std::string_view worker_id, const JSONMap& metadata);
  [[nodiscard]] Status DeleteWorker(std::string_view worker_id);
  // Inserts the endpoint, or updates the one with the same provider, address, model and machine
  // and answers its id; the caller's id is used only for a new endpoint (a new one when empty).
  [[nodiscard]] Result<std::string> AddEndpoint(const Endpoint& endpoint);
  [[nodiscard]] Status DeleteEndpoint(std::string_view endpoint_id);
  // An id that names no endpoint changes nothing and is no error.
  [[nodiscard]] Status SetEndpointAvailable(std::string_view endpoint_id, bool available);
  // Every endpoint, by id.
  [[nodiscard]] Result<json::List<Endpoint>> ListEndpoints();
  [[nodiscard]] Status AppendEvent(std::string_view kind, std::string_view task_id,
                                   std::string_view worker_id, std::string_view data);
  // Every event with an id above after_id, oldest first, unlimited.
  [[nodiscard]] Result<json::List<Event>> EventsSince(int64_t after_id);
  // The id of the newest event, 0 when there is none: where a new stream starts, without reading
  // the whole table.
  [[nodiscard]] Result<int64_t> LastEventID();
  // Deletes at most batch of the oldest events beyond the newest keep (at least one is kept) and
  // answers how many went: a range of ids read from the key's own order, never a scan.
  [[nodiscard]] Result<int64_t> PruneEvents(int64_t keep, int64_t batch);

  // ---- tasks (tasks.cpp) ----
  // Stores a copy of task with a new id, "queued" and "default" where empty, created and updated
  // now, and records "task.created". Frontier work of a local-only project is refused, and so is
  // frontier work whose project policy cannot be read.
  [[nodiscard]] Result<std::string> CreateTask(Task task);
  [[nodiscard]] Result<Task> GetTask(std::string_view id);
  // Queued parents of the four pipeline templates, in ListTasks order (the reactor's take-up).
  [[nodiscard]] Result<json::List<Task>> QueuedPipelineParents();
  // Matching tasks, most urgent first, then oldest first.
  [[nodiscard]] Result<json::List<Task>> ListTasks(const TaskFilter& filter);
  // The tasks ListTasks gives, in its order, handed to on_page in pages of at most page_size tasks
  // and, but for a page's last task, page_bytes of their texts (records::TextBytes): each
  // page one short read on a connection of its own, taken up after the page before by its key, so
  // a slow on_page holds up no other store call and keeps no read open (which would keep the
  // write-ahead log from being reset). A task present throughout comes exactly once, in order,
  // while others write; one added or removed meanwhile may or may not. on_page may move the
  // tasks out; nothing of a page is kept once it returns. An error of
  // on_page ends the walk and is returned as it stands; the store's own failures carry
  // ListTasks' prefixes.
  [[nodiscard]] Status ForEachTaskPage(const TaskFilter& filter, size_t page_size,
                                       size_t page_bytes,
                                       const std::function<Status(std::span<Task>)>& on_page);
  // How many tasks each status word has, read on a snapshot connection like ForEachTaskPage.
  [[nodiscard]] Result<std::map<std::string, int64_t, std::less<>>> CountTasksByStatus();
  // Done or failed from any state, with the result or reason and its event. The same report again
  // (done with the same result, failed with the same reason) succeeds and records nothing more.
  // A report that names its worker is taken only while that worker holds the task (claimed under
  // its id), or as the same report again from it; otherwise it is a conflict and changes nothing
  // (a stale report from a worker whose claim was released or finished by another).
  [[nodiscard]] Status CompleteTask(std::string_view id, std::string_view result_ref,
                                    std::string_view worker = {});
  // A person's completion (the board's "Done"): CompleteTask, only while the task is plain (no
  // pipeline's parent, not a stage or part any pipeline row names) and still assigned to
  // `assigned`, both read in the write's transaction; forbidden otherwise. A pipeline's tasks are
  // finished by runners, the reactor and administrators.
  [[nodiscard]] Status CompletePlainTask(std::string_view id, std::string_view result_ref,
                                         std::string_view worker, std::string_view assigned);
  [[nodiscard]] Status FailTask(std::string_view id, std::string_view reason,
                                std::string_view worker = {});
  // Claims a task by name while it is queued; no capability, dependency or frontier test. With
  // plain_only (a person's claim) only a task no pipeline has, read as CompletePlainTask reads it
  // in the claim's transaction; forbidden otherwise: a pipeline's tasks are its runners'.
  [[nodiscard]] Status ClaimTaskAs(std::string_view id, std::string_view worker,
                                   bool plain_only = false);
  // Puts the tasks claimed under name (a person's own name, or a worker the person registered)
  // back in the queue, each with its "task.released" event; run in the transaction that disables
  // or deletes the person's account.
  [[nodiscard]] Status RequeueClaimsOf(std::string_view name);
  // The three setters below write no event.
  [[nodiscard]] Status SetTaskContextRefs(std::string_view id, const StrList& refs);
  [[nodiscard]] Status UpdateTaskProject(std::string_view id, std::string_view project);
  [[nodiscard]] Status SetTaskStatus(std::string_view id, std::string_view status);

  // ---- dispatch (dispatch.cpp) ----
  // Claims the most urgent queued task this worker may take (of project, or of every project when
  // empty) and records "task.assigned"; nullopt when there is none.
  [[nodiscard]] Result<std::optional<Task>> ClaimNext(std::string_view worker_id,
                                                      std::string_view project);
  // True when every listed task exists and is done.
  [[nodiscard]] Result<bool> DepsDone(const StrList& deps);
  // Puts a task that worker_id holds (claimed) back in the queue.
  [[nodiscard]] Status Release(std::string_view task_id, std::string_view worker_id);

  // ---- settings and frontier mode (settings.cpp) ----
  // A key/value setting; nullopt when the key is absent.
  [[nodiscard]] Result<std::optional<std::string>> GetSetting(std::string_view key);
  [[nodiscard]] Status SetSetting(std::string_view key, std::string_view value);
  // "off", "on" or "auto"; an absent or unknown stored value reads "auto".
  [[nodiscard]] Result<std::string> FrontierMode();
  [[nodiscard]] Status SetFrontierMode(std::string_view mode);
  // Makes FrontierMode (and so dispatch) read the mode from elsewhere: a tenant's store follows
  // the main store's mode, which is the one the frontier routes set and report.
  void SetFrontierModeSource(std::function<Result<std::string>()> source) {
    frontier_mode_source_ = std::move(source);
  }

  // ---- projects and data policy (projects.cpp) ----
  // Registers the name unless it is registered; the first created time stays.
  [[nodiscard]] Status CreateProject(std::string_view name);
  // Every project by name (null on the wire when there is none).
  [[nodiscard]] Result<json::List<Project>> ListProjects();
  [[nodiscard]] Status SetProtocol(std::string_view project, std::string_view content);
  // The project's protocol; empty when none is stored.
  [[nodiscard]] Result<std::string> GetProtocol(std::string_view project);
  [[nodiscard]] Status SetProjectPolicy(const ProjectPolicy& policy);
  [[nodiscard]] Result<std::optional<ProjectPolicy>> GetProjectPolicy(std::string_view project);
  [[nodiscard]] Status DeleteProjectPolicy(std::string_view project);
  // Whether the project is held to local models: false without a policy; an error when the policy
  // cannot be read, so that callers refuse frontier work rather than let it through.
  [[nodiscard]] Result<bool> LocalOnly(std::string_view project);

  // ---- budgets (budgets.cpp) ----
  // Creates or replaces the project's budget; an alert percentage of 0 or below is stored as 80.
  [[nodiscard]] Status SetBudget(const Budget& budget);
  [[nodiscard]] Result<std::optional<Budget>> GetBudget(std::string_view project);
  [[nodiscard]] Result<json::List<Budget>> AllBudgets();
  [[nodiscard]] Status DeleteBudget(std::string_view project);
  // The project's ledger cost since 00:00 UTC on the first of the current month.
  [[nodiscard]] Result<double> SpendForProjectMTD(std::string_view project);
  // True when the project has a hard-stop budget above 0 whose month-to-date spend reached it;
  // false otherwise, also when a read fails.
  bool BudgetBlocked(std::string_view project);

  // ---- pipelines (pipelines.cpp) ----
  // Creates the parent's row ("active", no stage tasks); an existing row is kept as it is.
  [[nodiscard]] Status StartPipeline(std::string_view parent, std::string_view template_name);
  // Takes up a queued parent in one transaction: its pipeline row, first_stage created (with
  // "task.created") as the row's draft, and the parent "blocked". Answers the stage's id, or
  // nullopt with nothing written when the parent is no longer queued (a worker claimed it) or
  // already has a row.
  [[nodiscard]] Result<std::optional<std::string>> TakeUpPipeline(std::string_view parent,
                                                                  std::string_view template_name,
                                                                  Task first_stage);
  // Not-found (wrapped) when the parent has no row.
  [[nodiscard]] Result<Pipeline> PipelineFor(std::string_view parent);
  [[nodiscard]] Result<Pipeline> PipelineByReviewTask(std::string_view review_task);
  [[nodiscard]] Result<std::vector<Pipeline>> ActivePipelines();
  [[nodiscard]] Result<std::vector<Pipeline>> PipelinesByStatus(std::string_view state);
  // Each change sets one field and the row's time; a parent without a row is not-found (wrapped).
  // An empty task id clears the stage.
  [[nodiscard]] Status SetDraftTask(std::string_view parent, std::string_view task_id);
  [[nodiscard]] Status SetReviewTask(std::string_view parent, std::string_view task_id);
  [[nodiscard]] Status SetReviewStage(std::string_view parent, int64_t index);
  [[nodiscard]] Status SetPipelineStatus(std::string_view parent, std::string_view state);
  [[nodiscard]] Status IncrementAttempts(std::string_view parent);
  [[nodiscard]] Status IncrementContinuations(std::string_view parent);
  [[nodiscard]] Status SetSubtasks(std::string_view parent, const StrList& subtasks);
  // Completes an "approved" parent with its draft task's result, sets the pipeline "done" and
  // returns the result; any other state is refused.
  [[nodiscard]] Result<std::string> LandPipeline(std::string_view parent);

  // ---- the reactor's moves (pipelines.cpp) ----
  // Each move of more than one write is one transaction: a failure partway leaves nothing of it,
  // so the next tick makes it once rather than again beside a half-made one. A move that creates
  // a stage task answers its id; the creation's failure names the move and the parent.

  // The continuation of an unfinished draft: created, counted, and made the row's draft.
  [[nodiscard]] Result<std::string> ContinueDraft(std::string_view parent, Task continuation);
  // Creates one subtask of a decomposition and records it after the ones already recorded, both
  // or neither: an unrecorded subtask would be made again and its work done twice. A failed
  // create is "create subtask for %q" ("create shared subtask for %q" when shared).
  [[nodiscard]] Result<std::string> AddSubtask(std::string_view parent, Task subtask,
                                               const StrList& recorded, bool shared);
  // The review of the row's draft: created and made the row's review.
  [[nodiscard]] Result<std::string> StartReview(std::string_view parent, Task review);
  // The review of a shared change: created and made the row's review, with the last part as the
  // row's draft.
  [[nodiscard]] Result<std::string> StartSharedReview(std::string_view parent,
                                                      std::string_view last_part, Task review);
  // An approval short of the last review stage: the next stage's index, the review unlinked.
  [[nodiscard]] Status NextReviewStage(std::string_view parent, int64_t index);
  // A rejection with attempts left: the attempt counted, first_stage created as the row's draft,
  // the review unlinked and the review stage back to 0.
  [[nodiscard]] Result<std::string> RerunFirstStage(std::string_view parent, Task first_stage);
  // A held-back part of a shared plan: its references set and the part queued.
  [[nodiscard]] Status ReadyPart(std::string_view part, const StrList& context_refs);
  // The end of a pipeline: the parent completed with result (or failed for reason) and the row
  // "done" (or "failed").
  [[nodiscard]] Status FinishPipeline(std::string_view parent, std::string_view result);
  [[nodiscard]] Status FailPipeline(std::string_view parent, std::string_view reason);

  // ---- cost ledger, capability scores, endpoint routing (ledger.cpp) ----
  // Appends one cost record; ts 0 means now. Its counts and costs are input, made sane first
  // (records::SaneLedgerEntry). An entry whose report_key the ledger holds already is that
  // entry sent again, and is not written twice. Committed, possibly together with other appends
  // made at the same moment, before it returns; never call it inside a transaction.
  [[nodiscard]] Status AddLedger(const LedgerEntry& entry);
  // Queues one cost record for the store's next commit and returns at once; a background
  // committer writes it when nothing else does, and a failure to write it goes unreported. Any
  // append that waits, made afterwards by the same thread, returns only once this record is
  // committed too.
  void QueueLedger(const LedgerEntry& entry);
  // Frontier money avoided and spent since the given Unix second, in total and per UTC day.
  [[nodiscard]] Result<CostSummary> CostSince(int64_t since);
  // CostSince's totals alone, and its days in their order, in pages read on snapshot connections
  // as ForEachClaimPage reads claims.
  [[nodiscard]] Result<CostSummary> CostTotalsSince(int64_t since);
  [[nodiscard]] Status ForEachDayCostPage(int64_t since,
                                          const std::function<Status(std::span<DayCost>)>& on_page);
  [[nodiscard]] Status SetModelCapability(std::string_view model, double score);
  // 0 for a model never scored, and when the read fails.
  double ModelCapabilityScore(std::string_view model);
  // Highest score first.
  [[nodiscard]] Result<std::vector<ModelCapability>> ListModelCapability();
  // The cheapest available endpoint (by output price, then id) at or above the tier.
  [[nodiscard]] Result<Endpoint> PickEndpoint(int64_t min_tier);

  // ---- secrets at rest (secrets.cpp) ----
  // Start-up pass: encrypts every secret still stored in plain text. Without a key it does
  // nothing; values already encrypted are left alone, so it can run at every start.
  [[nodiscard]] Status EncryptExistingSecrets();

  // ---- enrolment profile, SSO and SAML records (sso.cpp) ----
  // The stored profile with its API keys opened, or the default profile when none is stored.
  [[nodiscard]] Result<EnrollProfile> GetEnrollProfile();
  // Stores the profile as given, API keys encrypted.
  [[nodiscard]] Status SetEnrollProfile(const EnrollProfile& profile);
  // nullopt until the first write.
  [[nodiscard]] Result<std::optional<SSOConfig>> GetSSOConfig();
  // An empty client secret keeps the stored one; an empty default role becomes "user".
  [[nodiscard]] Status SetSSOConfig(SSOConfig config);
  [[nodiscard]] Result<std::optional<SAMLConfig>> GetSAMLConfig();
  // Empty key, certificate, or both metadata fields keep the stored values; an empty default
  // role becomes "user".
  [[nodiscard]] Status SetSAMLConfig(SAMLConfig config);
  // Records a SAML assertion ID as used until keep_until (Unix seconds); true the first time,
  // false while an earlier use is kept. Uses kept until before now are dropped first.
  [[nodiscard]] Result<bool> UseSAMLAssertion(std::string_view id, int64_t keep_until, int64_t now);

  // ---- land policy and approvals (land.cpp) ----
  // Creates or replaces the project's policy; a minimum below 1 is stored as 1.
  [[nodiscard]] Status SetLandPolicy(const LandPolicy& policy);
  // nullopt when the project has no policy.
  [[nodiscard]] Result<std::optional<LandPolicy>> GetLandPolicy(std::string_view project);
  [[nodiscard]] Status DeleteLandPolicy(std::string_view project);
  // Records one distinct approver of the parent ("anon" when unnamed); a repeat keeps the first.
  [[nodiscard]] Status RecordApproval(std::string_view parent, std::string_view approver);
  [[nodiscard]] Result<int64_t> CountApprovers(std::string_view parent);
  // Whether the principal may land the parent now under the project's policy, and why not.
  [[nodiscard]] Result<LandDecision> LandAllowed(std::string_view project, std::string_view parent,
                                                 std::string_view principal_name,
                                                 std::string_view principal_role);

  // ---- tokens, sessions and roles (tokens.cpp) ----
  // A freshly minted API token: the secret is shown once; only its SHA-256 is stored.
  struct NewToken {
    std::string id;
    std::string secret;
  };
  struct NewSession {
    std::string secret;
    int64_t expires = 0;  // Unix seconds
  };

  // Runs body in one transaction that first reads the right of the token token_id (a request's
  // principal): it must stand (not revoked, not expired) and hold at least role, a session
  // through its account as it is now (present, enabled, of that role). Otherwise forbidden, and
  // body does not run. An empty token_id (no authentication) checks nothing.
  [[nodiscard]] Status WithRight(std::string_view token_id, std::string_view role,
                                 const std::function<Status()>& body);
  // Mints an API token that never expires. An unknown role is bad_input. With
  // refuse_account_name a name an account holds is a conflict: the token would speak as it.
  // minted_by, the minting principal's token, must hold the new token's role at the insert
  // (WithRight).
  [[nodiscard]] Result<NewToken> CreateToken(std::string_view name, std::string_view role,
                                             std::string_view project,
                                             bool refuse_account_name = false,
                                             std::string_view minted_by = {});
  // Mints a session token carrying the account's username, role and project that ends lifetime
  // seconds from now (kSessionLifetimeSeconds at every sign-in), only while the account's row,
  // read in the insert, is enabled and of account's role and project; forbidden otherwise.
  [[nodiscard]] Result<NewSession> CreateSessionToken(const Account& account, int64_t lifetime);
  // Runs hook just before each token or session insert (tests changing an account there).
  void SetBeforeMintForTest(std::function<void()> hook) { before_mint_for_test_ = std::move(hook); }
  // Runs hook once, in the next ClaimNext that finds a task, between its look and its claim.
  void SetBetweenLookAndClaimForTest(std::function<void()> hook) {
    between_look_and_claim_for_test_ = std::move(hook);
  }
  // The principal of a presented secret, as minted. Unauthorized "invalid token", "token revoked"
  // (checked first) or "session expired".
  [[nodiscard]] Result<Principal> Authenticate(std::string_view secret);
  // Authenticate for the digest of a secret (hashSecret), for a holder that keeps no secret.
  [[nodiscard]] Result<Principal> AuthenticateDigest(std::string_view digest);
  // Moves whenever a token row changes or goes (a revocation among them); a cheap test of
  // whether a token that stood before may have fallen since.
  uint64_t TokenGeneration() const { return token_gen_.load(); }
  // Every token, revoked and expired ones included, oldest first; absent when there are none.
  [[nodiscard]] Result<json::List<TokenInfo>> ListTokens();
  // ListTokens' rows in its order, in pages read as ForEachClaimPage reads claims.
  [[nodiscard]] Status ForEachTokenPage(const std::function<Status(std::span<TokenInfo>)>& on_page);
  // Revoking twice succeeds; ErrNotFound() itself when no token has the identifier.
  [[nodiscard]] Status RevokeToken(std::string_view id);
  // Revokes the live tokens minted for an account; answers how many. API tokens belong to no
  // account, so an empty identifier revokes nothing.
  [[nodiscard]] Result<int64_t> RevokeAccountTokens(std::string_view account_id);
  // Unrevoked admin tokens, expired admin sessions included.
  [[nodiscard]] Result<int64_t> CountAdminTokens();

  // ---- accounts and passwords (accounts.cpp) ----
  // Usernames are trimmed and lower-cased by every operation that takes one.
  // A name is one party's: an account is refused a name that an account, an API token or a worker
  // (by name or id) already holds, compared by text::name_key. A deleted account's name is given
  // again only to an account an administrator makes (AccountOrigin::admin), which frees it; any
  // other origin is refused it. The origin is recorded, and made_by for an account a sign-on
  // makes. A disabled account is made so in its insert. maker, the token of the administrator
  // making it, must still be one at the insert (WithRight); empty for sign-up and sign-on.
  [[nodiscard]] Result<Account> CreateAccount(std::string_view username, std::string_view password,
                                              std::string_view display_name, std::string_view role,
                                              std::string_view project,
                                              AccountOrigin origin = AccountOrigin::admin,
                                              const SignOnIdentity& made_by = {},
                                              bool disabled = false, std::string_view maker = {});
  // The checks of CreateAccount that need no database: a username without control, format or
  // separator characters, a password long enough, a valid role (empty meaning "user"). Failures
  // carry CreateAccount's messages.
  [[nodiscard]] static Status CheckNewAccount(std::string_view username, std::string_view password,
                                              std::string_view role);
  // The account when the password matches; an unknown user, a disabled account and a wrong
  // password all give the same unauthorized "invalid username or password", after the same one
  // bcrypt run. No place for that run (password::kBusyMessage) is Errc::unavailable.
  [[nodiscard]] Result<Account> VerifyLogin(std::string_view username, std::string_view password);
  [[nodiscard]] Result<int64_t> CountAccounts();
  // Disabling revokes the account's tokens in the same transaction.
  [[nodiscard]] Status SetAccountDisabled(std::string_view id, bool disabled);
  // Revokes the account's tokens and deletes the row in one transaction; its name key stays
  // reserved (see CreateAccount and AccountNameHeld).
  [[nodiscard]] Status DeleteAccount(std::string_view id);
  // Sets the role; when it changes, revokes the account's tokens, which carry the role they were
  // minted with.
  [[nodiscard]] Status SetAccountRole(std::string_view id, std::string_view role);
  // Ordered by username; absent when there are none.
  [[nodiscard]] Result<json::List<Account>> ListAccounts();
  // ListAccounts' rows in its order, in pages read as ForEachClaimPage reads claims.
  [[nodiscard]] Status ForEachAccountPage(const std::function<Status(std::span<Account>)>& on_page);
  // How many accounts there are, read on a snapshot connection.
  [[nodiscard]] Result<int64_t> CountAccountsSnapshot();
  [[nodiscard]] Result<std::optional<Account>> GetAccount(std::string_view id);
  [[nodiscard]] Result<std::optional<Account>> AccountByUsername(std::string_view username);
  // Whether an account (a deleted one's kept name included) or an API token answers to name,
  // compared as account names are; an empty name is held by no one.
  [[nodiscard]] Result<bool> NameHeldByPerson(std::string_view name);
  // The account a sign-on made for this issuer and subject; none for an empty subject.
  [[nodiscard]] Result<std::optional<Account>> AccountBySignOn(const SignOnIdentity& who);
  // Whether an account's username, or a deleted account's kept name, is the same name as name
  // under text::name_key.
  [[nodiscard]] Result<bool> AccountNameHeld(std::string_view name);
  // The existing account a sign-on with this verified e-mail address enters, linked to who from
  // now on: the account whose username equals the address with only A-Z lower-cased (so no other
  // letter's case mapping lands in someone's account). None when no username is that address.
  // Refused (forbidden) when the account is linked to another sign-on identity or was made by
  // self sign-up: whoever signed up could have claimed an address that is not theirs. A disabled
  // account is answered as it is, without a link.
  [[nodiscard]] Result<std::optional<Account>> EnterAccountByEmail(std::string_view email,
                                                                   const SignOnIdentity& who);

  // ---- audit chain (audit.cpp) ----
  // Appends one entry chained to the newest row; ts 0 means now, and the entry's id and digests
  // are ignored. Entries appended at the same moment are chained in the order they were queued
  // and committed together before each call returns; never call it inside a transaction. When
  // the newest row's digest cannot be read the append is refused and nothing is written, so the
  // chain is never silently restarted.
  [[nodiscard]] Status AppendAudit(AuditEntry entry);
  // Runs change and appends entry in one transaction, so that neither is kept without the
  // other: when change fails, nothing of it and no row is written, and its failure is answered;
  // a failed commit keeps neither. Chained and committed like AppendAudit (never inside a
  // transaction). change runs on whichever thread commits, holding the connection: it may use
  // only store operations that take no lock of the store but the connection's.
  [[nodiscard]] Status AuditedChange(AuditEntry entry, std::function<Status()> change);
  // The request's audit row, written into the transaction of the next write the calling thread
  // commits on this store (Db::Rider), so that whatever a handler changes commits with its row,
  // or not at all. skip() true when it would ride leaves the row out (it was written otherwise).
  [[nodiscard]] std::unique_ptr<Db::Rider> AuditRowRides(AuditEntry entry,
                                                         std::function<bool()> skip);
  // Appends an audit row like AppendAudit without waiting for its commit, for requests whose
  // answer has already gone out: queued like QueueLedger, chained in queue order.
  void QueueAudit(AuditEntry entry);
  // Queues an audit row like QueueAudit and calls committed with the outcome of its commit, from
  // the thread that commits it, once it and everything queued before it are written (or failed).
  // Never waits: for answers that go on without a thread of their own (relayed streams), whose
  // end must follow their rows. committed must not wait either.
  void QueueAudit(AuditEntry entry, std::function<void(Status)> committed);
  // Calls committed, from the committing thread, once every row queued before it is written, with
  // the outcome; at once when nothing is queued.
  void SettleThen(std::function<void(Status)> committed);
  // Returns once every audit row and ledger record queued before it is committed, so that a read
  // after it finds them.
  [[nodiscard]] Status Settle();
  // Says that the thread it lives on appends to this store before it ends: while it lives, what
  // the thread queues (QueueLedger, QueueAudit) waits for that append, to be committed with it,
  // instead of waking the background committer. Entries still queued when it ends are handed to
  // the committer then.
  class AppendFollows {
   public:
    explicit AppendFollows(Store& store);
    ~AppendFollows();
    AppendFollows(const AppendFollows&) = delete;
    AppendFollows& operator=(const AppendFollows&) = delete;

   private:
    Store& store_;
    Store* outer_;
  };
  // Matching rows, newest first, digests included; at most the limit, or 100 when it is 0 or
  // below. An empty result is a present, empty list.
  [[nodiscard]] Result<json::List<AuditEntry>> QueryAudit(const AuditFilter& filter);
  [[nodiscard]] Result<json::List<AuditEntry>> ListAudit(int64_t limit);
  // QueryAudit's rows in its order, handed to on_page in pages read as ForEachClaimPage reads
  // claims.
  [[nodiscard]] Status ForEachAuditPage(
      const AuditFilter& filter, const std::function<Status(std::span<AuditEntry>)>& on_page);
  // Checks the whole chain oldest first. A broken chain is a result (ok false, broken_at set),
  // not an error.
  [[nodiscard]] Result<AuditVerification> VerifyAudit();

  // ---- file store (files.cpp) ----
  // Sets the file-store folder and creates it (mode 0755); the field is set either way. The folder
  // belongs to one database: an id kept in the database and in the folder (".database-id") says
  // which. A folder without one is taken when it holds no blobs, or blobs this database names.
  // Upload temporaries a crash left in the folder are removed, and so are blobs older than ten
  // minutes that no file record names (uploads that failed before failed uploads removed theirs),
  // unless sweep is false (a store opened again in the same process, whose folder was swept then)
  // or the folder is not this database's, or this database names no files; then nothing is
  // removed, and a log line says why.
  // A folder another database has bound (or, unmarked, holding only blobs this database names
  // none of) is not taken: uploads are then refused (unavailable) with a message that names the
  // -blobs to give, and logged so at once.
  [[nodiscard]] Status SetBlobDir(const std::string& dir, bool sweep = true);
  // Whether dir is a file store this database has bound (its mark names this database), or one
  // from before marks that holds blobs this database names. Reads only.
  [[nodiscard]] bool KeepsBlobDir(const std::string& dir);
  const std::string& BlobDir() const { return blob_dir_; }

  // Pulls the next bytes of an upload into buf (at most cap); 0 at the end. A failure ends the
  // upload, which then leaves neither a temporary file nor a record.
  using ByteSource = std::function<Result<size_t>(char* buf, size_t cap)>;

  // An opened blob, closed with the object. The descriptor may also be handed to sendfile.
  class Blob {
   public:
    Blob(Fd fd, int64_t size, std::string path);

    int Descriptor() const { return fd_.get(); }
    int64_t Size() const { return size_; }  // bytes on disk when opened
    // Up to cap bytes from the current position; 0 at the end.
    [[nodiscard]] Result<size_t> Read(char* buf, size_t cap);

   private:
    Fd fd_;
    int64_t size_ = 0;
    std::string path_;
  };

  struct InlineContent {
    File file;
    Blob content;
  };

  // Streams content into the blob folder under its SHA-256 and records it with a new id, mode
  // "inline", the digest and the byte count. The returned kind and created are the caller's;
  // the row holds "input" for an empty kind and the insertion time. When the row cannot be
  // recorded, a blob this upload put in place goes again unless another row names it. The row is
  // inserted under the right of the token right_of (WithRight at "user"; none when empty), read
  // in the insert's transaction: an upload whose right fell while its body came keeps nothing.
  // The row records party's key as its owner. With the party bound (SetPartyDiskBound) set and
  // party not exempt, an upload that would take the party's files past it fails (no_room) as soon
  // as a piece would, and again at the insert (two uploads at once), keeping nothing.
  [[nodiscard]] Result<File> PutInlineFile(const File& file, const ByteSource& content,
                                           std::string_view right_of = {},
                                           const UploadParty& party = {});
  // Records a file that stays at file.src, with a new id and mode "direct"; nothing is checked
  // against the source.
  [[nodiscard]] Result<File> PutDirectFile(const File& file);
  // ErrNotFound() itself when no file has the id.
  [[nodiscard]] Result<File> GetFile(std::string_view id);
  // The record and its opened blob. Not-found only when the record is missing; a direct file or a
  // missing blob is a conflict.
  [[nodiscard]] Result<InlineContent> OpenInlineContent(std::string_view id);
  // The task's files (those without a task when task_id is empty), of kind when given, oldest
  // first; absent when there are none.
  [[nodiscard]] Result<json::List<File>> ListTaskFiles(std::string_view task_id,
                                                       std::string_view kind);
  // The bytes of the inline files the party's key owns (0 for an empty key), from a total kept
  // by the files table's triggers.
  [[nodiscard]] Result<uint64_t> PartyFileBytes(std::string_view key);
  // Fails (no_room, naming the bound) when the party storing bytes more files would go past
  // PartyDiskBound(); what is the refusal's prefix.
  [[nodiscard]] Status PartyRoomFor(const UploadParty& party, uint64_t bytes,
                                    std::string_view what);

  // ---- diagnostics log and backups (diag.cpp, backup.cpp) ----
  // Stores the entry with ts 0 as now, an empty level as "info" and the detail scrubbed; the
  // entry's id is ignored.
  [[nodiscard]] Status AppendDiag(DiagEntry entry);
  // Matching rows, newest first; at most the limit, or 200 when it is 0 or below. An empty result
  // is a present, empty list.
  [[nodiscard]] Result<json::List<DiagEntry>> ListDiag(const DiagFilter& filter);
  // ListDiag's rows in its order, in pages read as ForEachClaimPage reads claims.
  [[nodiscard]] Status ForEachDiagPage(const DiagFilter& filter,
                                       const std::function<Status(std::span<DiagEntry>)>& on_page);

  // The database file this store works on; backups are kept beside it.
  const std::string& Path() const { return db_path_; }
  // Fails (unavailable) once that file was deleted or replaced under the open store: every write
  // is refused from then on (Db::CheckFile); and while the disk fails syncs (Db::CheckSynced).
  [[nodiscard]] Status Writable() {
    if (auto st = db_->CheckFile(); !st) return st;
    return db_->CheckSynced();
  }
  // Makes every commit so far survive a power cut before it returns (Db::SyncLog); callers that
  // start together share one sync.
  [[nodiscard]] Status SyncCommits() { return db_->SyncLog(); }
  // Whether the calling thread committed a write here since its request began
  // (Db::ThreadCommitted): its answer waits for SyncCommits.
  bool CommittedOnThisThread() const { return db_->ThreadCommitted(); }
  // Whether the disk has failed a sync or checkpoint and none has passed since.
  bool SyncFailing() const { return db_->SyncFailing(); }
  // Fails (no_room), naming the disk reserve, when writing bytes more for what would leave less
  // free space than the reserve (SetDiskReserve) on the database's disk, or on the file store's.
  // For what parties add (briefs, uploads, backups); claims, completions and the audit write
  // within the reserve.
  [[nodiscard]] Status RoomFor(uint64_t bytes, std::string_view what) const;
  [[nodiscard]] Status BlobRoomFor(uint64_t bytes, std::string_view what) const;
  // Whether the database's disk is so full that writes of any kind fail.
  bool DiskFull() const;
  // The "backups" folder beside the database file: each database, a tenant's included, keeps
  // and prunes its own backups there.
  std::string BackupDir() const;
  // Writes a consistent copy of the database into BackupDir() as
  // "ludra-<unix seconds>-<id>.db" (UserBackupPrefix(user) + "<unix seconds>-<id>.db" for a
  // user's; user is ignored for an administrator's) (whole before it has that name) and answers its
  // path; when keep is above 0 the oldest backups of the same rotation beyond keep are deleted
  // (every other rotation's, and other files in the folder, are left alone). A user's rotation also
  // holds at most PartyDiskBound() bytes: its oldest go until the new copy fits, and a copy larger
  // than the bound alone is refused (no_room) and not kept. The copy is read from a snapshot of its
  // own, so writes go on meanwhile; once the database file was deleted or replaced, from the
  // connection still open on it. One backup runs at a time, and another asked for meanwhile fails
  // at once (unavailable).
  [[nodiscard]] Result<std::string> Backup(int64_t keep, BackupParty party = BackupParty::admin,
                                           std::string_view user = {});
  // Holds the place of a running backup while the lock lives (for tests).
  std::unique_lock<std::mutex> BackupRunningForTest() { return std::unique_lock(backup_mu_); }

  // ---- path claims, facts, messages and jobs (coordination.cpp) ----
  // Project "default" where empty; times are the store's. The given id is used when set.
  [[nodiscard]] Result<std::string> CreateClaim(const Claim& claim);
  // Oldest first; every project when project is empty; absent when there are none.
  [[nodiscard]] Result<json::List<Claim>> ListClaims(std::string_view project);
  // Deletes the claim only when worker holds it; otherwise not-found (wrapped).
  [[nodiscard]] Status ReleaseClaim(std::string_view id, std::string_view worker);
  [[nodiscard]] Status SetFact(std::string_view project, std::string_view key,
                               std::string_view value);
  // Not-found (wrapped) when the project has no such key.
  [[nodiscard]] Result<std::string> GetFact(std::string_view project, std::string_view key);
  // By key; every project when project is empty; absent when there are none.
  [[nodiscard]] Result<json::List<Fact>> ListFacts(std::string_view project);
  // Stores the message (kind "msg" where empty) and records "message.sent", both or neither.
  [[nodiscard]] Result<std::string> SendMessage(const Message& message);
  // Messages to recipient or to "all" (every message when recipient is empty), oldest first.
  [[nodiscard]] Result<json::List<Message>> Inbox(std::string_view project,
                                                  std::string_view recipient, bool unacked_only);
  [[nodiscard]] Status AckMessage(std::string_view id);
  // Creates or replaces the job of that name.
  [[nodiscard]] Status SetJob(const Job& job);
  // By name; empty host or project match every one.
  [[nodiscard]] Result<json::List<Job>> ListJobs(std::string_view host, std::string_view project);
  [[nodiscard]] Status DeleteJob(std::string_view name);
  // The four lists above in their orders, handed to on_page in pages of at most kListPageBytes of
  // their rows' stored bytes (a page's last row may pass them; a large row is a page alone), each
  // page one short read on a connection of its own taken up after the page before, as
  // ForEachTaskPage reads tasks. An error of on_page ends the walk and is returned as it stands.
  template <class T>
  using PageSink = std::function<Status(std::span<T>)>;
  static constexpr size_t kListPageBytes = 512 << 10;
  [[nodiscard]] Status ForEachClaimPage(std::string_view project, const PageSink<Claim>& on_page);
  [[nodiscard]] Status ForEachFactPage(std::string_view project, const PageSink<Fact>& on_page);
  [[nodiscard]] Status ForEachInboxPage(std::string_view project, std::string_view recipient,
                                        bool unacked_only, const PageSink<Message>& on_page);
  [[nodiscard]] Status ForEachJobPage(std::string_view host, std::string_view project,
                                      const PageSink<Job>& on_page);

  // ---- integration settings records (integrations.cpp) ----
  // Outside-service tokens and notification addresses are sealed on the way in and opened on the
  // way out: callers hand in and receive plain values.

  // Requires server URL, owner and token; an empty provider becomes "forgejo"; a provider the
  // forge registry does not hold is refused with the registry's own error.
  [[nodiscard]] Status SetDefaultForge(DefaultForge forge);
  // nullopt when none is stored; a document that does not decode is the decoder's error.
  [[nodiscard]] Result<std::optional<DefaultForge>> GetDefaultForge();
  // Requires repo and token; the provider is defaulted and checked like the default forge's.
  [[nodiscard]] Status SetForgeConfig(ForgeConfig config);
  // The project's own setting, else one made from the default forge (repo owner/project), else
  // nullopt; a default forge that cannot be read counts as none.
  [[nodiscard]] Result<std::optional<ForgeConfig>> GetForgeConfig(std::string_view project);
  [[nodiscard]] Status DeleteForgeConfig(std::string_view project);

  // Requires project, target and url; an empty min severity becomes "info". A repeat replaces
  // every other field, the token too.
  [[nodiscard]] Status SetNotifyTarget(NotifyTarget target);
  // By target name.
  [[nodiscard]] Result<std::vector<NotifyTarget>> ListNotifyTargets(std::string_view project);
  [[nodiscard]] Result<std::vector<NotifyTarget>> AllNotifyTargets();
  // An empty target deletes every target of the project.
  [[nodiscard]] Status DeleteNotifyTarget(std::string_view project, std::string_view target);
  // True only for the first marking of a key, whichever thread marks it.
  [[nodiscard]] Result<bool> MarkNotified(std::string_view key);

  // Requires project, provider, base URL and token; a repeat replaces every field.
  [[nodiscard]] Status SetTrackerConfig(TrackerConfig config);
  [[nodiscard]] Result<std::optional<TrackerConfig>> GetTrackerConfig(std::string_view project);
  [[nodiscard]] Result<std::vector<TrackerConfig>> AllTrackerConfigs();
  [[nodiscard]] Status DeleteTrackerConfig(std::string_view project);

  // Items are keyed by (project, provider, item id): two trackers may number items alike. The
  // first link of a key is kept; linking it again changes nothing.
  [[nodiscard]] Status LinkItem(std::string_view project, std::string_view provider,
                                std::string_view item_id, std::string_view task_id);
  [[nodiscard]] Result<bool> ItemLinkExists(std::string_view project, std::string_view provider,
                                            std::string_view item_id);
  // Creates the item's task (CreateTask) and its link in one transaction: a link that cannot be
  // written leaves no task, and an item linked meanwhile gets none (conflict).
  [[nodiscard]] Result<std::string> CreateLinkedTask(std::string_view project,
                                                     std::string_view provider,
                                                     std::string_view item_id, Task task);
  // Makes every item link's insert fail as a full disk would (for tests).
  void FailItemLinksForTest(bool on) { fail_item_links_for_test_ = on; }
  // The project's links of every provider, oldest first.
  [[nodiscard]] Result<std::vector<ItemLink>> ListItemLinks(std::string_view project);
  // Records status as told whole (its comment and its move); a key without a link is no error.
  [[nodiscard]] Status SetItemLinkStatus(std::string_view project, std::string_view provider,
                                         std::string_view item_id, std::string_view status);
  // Records that status's comment as posted while its move still waits; a key without a link is
  // no error.
  [[nodiscard]] Status SetItemLinkCommented(std::string_view project, std::string_view provider,
                                            std::string_view item_id, std::string_view status);

  // ---- reports (reports.cpp) ----
  // Kind "bug" or "feature" and a title are required; answers the new id. An empty status is
  // "open" (another is stored untested), an empty project "default".
  [[nodiscard]] Result<std::string> CreateReport(Report report);
  // Narrowed by each non-empty filter; newest first.
  [[nodiscard]] Result<std::vector<Report>> ListReports(std::string_view kind,
                                                        std::string_view status,
                                                        std::string_view project);
  // ErrNotFound() itself when no report has the id.
  [[nodiscard]] Result<Report> GetReport(std::string_view id);
  // An id without a report is no error.
  [[nodiscard]] Status SetReportGitHubURL(std::string_view id, std::string_view issue_url);
  // Only "open", "triaged", "done" and "wontfix"; ErrNotFound() itself when no report has the id.
  [[nodiscard]] Status SetReportStatus(std::string_view id, std::string_view status);

  // ---- pending notification alerts (alerts.cpp) ----
  // One read per alert kind for the notification loop, over the projects that have a notification
  // target only, leaving out alerts whose key ("land:", "fail:", "review:" and the id) is marked.
  // Parents of approved pipelines.
  [[nodiscard]] Result<std::vector<AlertTask>> UnsentLandWaiting();
  // Failed tasks.
  [[nodiscard]] Result<std::vector<AlertTask>> UnsentRunFailed();
  // Review tasks of active pipelines that are not done, each with its parent's brief and project.
  [[nodiscard]] Result<std::vector<AlertTask>> UnsentReviewNeeded();
  // Budgets with a limit above 0 whose spend since month_start (Unix seconds) has reached the
  // limit, or else the alert level, while the month's key of that alert
  // ("budget:<project>:<month>:over" or ":alert") is unmarked.
  [[nodiscard]] Result<std::vector<BudgetAlertState>> UnsentBudgetAlerts(int64_t month_start,
                                                                         std::string_view month);

  // Tests reach the connection directly to set up rows the operations cannot make.
  Db& DbForTest() { return *db_; }
  // Makes every audit row's insert fail as a failing disk would (for tests).
  void FailAuditWritesForTest(bool on) { fail_audit_writes_for_test_ = on; }

 private:
  // The start-up pass over the default forge's settings document (integrations.cpp): seals its
  // token and address when still plain.
  [[nodiscard]] Status SealDefaultForgeDocument();
  // Stores the default forge's settings document, its token and address sealed.
  [[nodiscard]] Status WriteDefaultForge(DefaultForge forge);
  // RequeueClaimsOf the account's username and of the workers its sessions registered, in the
  // caller's transaction (accounts.cpp).
  [[nodiscard]] Status RequeueAccountClaims(std::string_view id);
  Store(std::unique_ptr<Db> db, std::string path, Fd file_lock)
      : file_lock_(std::move(file_lock)), db_(std::move(db)), db_path_(std::move(path)) {}

  // Has the connection bump dispatch_gen_ at every write that can give a worker a task it could
  // not take before (dispatch.cpp).
  [[nodiscard]] Status WatchDispatchInputs();
  // Whether the worker's last poll of the project found nothing and nothing has changed since.
  bool KnownEmpty(const std::string& key, uint64_t generation);
  // ClaimNext's search: claims the first task the worker may take (under claim_mu_), or with
  // claim false only says which one it is (a Task of its id and required capabilities alone),
  // remembering a poll that found nothing under key.
  [[nodiscard]] Result<std::optional<Task>> FindOrClaim(std::string_view worker_id,
                                                        std::string_view project,
                                                        const std::string& key, uint64_t generation,
                                                        bool claim);
  // Claims the task for the worker if it is still queued ("task.assigned" with it); nullopt when
  // it is not. Under claim_mu_.
  [[nodiscard]] Result<std::optional<Task>> ClaimQueued(std::string_view worker_id,
                                                        std::string_view task_id);
  // An audit row or a ledger entry waiting for the group commit that writes it (audit.cpp).
  // Shared with the committing thread, which still wakes the appender after handing it result.
  struct PendingAppend {
    enum Turn { kWaiting, kWritten, kCommit };
    std::variant<AuditEntry, LedgerEntry, std::monostate> entry;  // monostate: Settle's mark
    bool detached = false;             // the appender does not wait for the commit
    std::function<void(Status)> then;  // called with the outcome once committed
    Status result;                     // set before turn becomes kWritten
    // An audited change written in the same transaction just before its row (AuditedChange), and
    // its own outcome: when it fails, neither it nor the row is written, and the batch goes on.
    std::function<Status()> change;
    Status change_result;
    // The appender sleeps on its own condition rather than spinning: the committing thread needs
    // the processor more than anyone waiting for it.
    std::mutex mu;
    std::condition_variable cv;
    Turn turn = kWaiting;  // under mu

    void Tell(Turn t) {
      {
        std::lock_guard lock(mu);
        turn = t;
      }
      cv.notify_one();
    }
  };
  // Writes the entry in the next group commit and answers that commit's outcome for it; a
  // detached entry that a running commit will take answers at once, with no outcome.
  [[nodiscard]] Status GroupAppend(const std::shared_ptr<PendingAppend>& mine);
  // What follows one commit of the queue.
  enum class AfterCommit {
    kDone,     // the queue is empty and nobody commits
    kHanded,   // a waiting appender commits next
    kDetached  // only detached entries are queued: whoever commits goes on
  };
  // Commits everything queued and wakes the appenders written; mine (null for the background
  // committer) gets its result without a wake-up.
  AfterCommit CommitQueue(const PendingAppend* mine);
  // The background committer: takes over the queue whenever only detached entries are left in it,
  // so that no request's thread commits for others beyond its own batch.
  void RunCommitter();
  // Gives the queue to the background committer, started on first need; false when it cannot
  // take it (stopping, or no thread could be started). Under appends_mu_.
  bool HandToCommitter();
  // Has whatever is queued committed when nobody commits: by the background committer, or by
  // this thread when it cannot.
  void CommitQueued();
  // Ends the background committer once the queue is written.
  void StopCommitter();
  // Writes the batch in one transaction, audit rows chained in its order.
  [[nodiscard]] Status WriteAppends(std::span<const std::shared_ptr<PendingAppend>> batch);

  // Binds the blob folder to this database (files.cpp): the digests this database names when
  // the folder is its own and unnamed blobs may be swept; nullopt (logged why, when the folder
  // holds blobs) otherwise; foreign is set when the folder is another database's.
  std::optional<std::unordered_set<std::string>> BindBlobDir(const std::string& dir, bool& foreign);

  // Has the connection bump token_gen_ at every change or removal of a token row (tokens.cpp).
  [[nodiscard]] Status WatchTokens();
  // Has the connection bump pool_gen_ at every write of an endpoint or a capability score
  // (ledger.cpp).
  [[nodiscard]] Status WatchPool();

  // Set at construction.
  Fd file_lock_;                  // Open's lock on the file; released after the connection closes
  const std::unique_ptr<Db> db_;  // the one connection; its own mutex serialises statements
  const std::string db_path_;

  // Set once before serving, read afterwards.
  std::string blob_dir_;
  std::string blob_refusal_;  // why uploads are refused; empty when they are not
  std::atomic<bool> fail_audit_writes_for_test_{false};
  std::atomic<bool> fail_item_links_for_test_{false};
  std::string secret_key_;
  bool reactor_driven_ = false;
  std::function<Result<std::string>()> frontier_mode_source_;
  std::function<void()> before_mint_for_test_;

  // Held by the one backup running (backup.cpp); never with another lock of the store.
  std::mutex backup_mu_;
  // Makes putting a blob in place and recording its row one step against removing a blob that no
  // row names (files.cpp). Taken before the connection's mutex.
  std::mutex blobs_mu_;

  // Taken before the connection's mutex; guards a decision rather than a member: reading the
  // candidates and claiming one.
  std::mutex claim_mu_;

  // Group commit of audit rows and ledger entries: the queue, and whether an appender is
  // committing (or has been told to commit next). Each appender is woken alone, when its entry
  // is written or its turn to commit has come.
  std::mutex appends_mu_;
  std::vector<std::shared_ptr<PendingAppend>> appends_queue_;
  bool appends_committing_ = false;
  std::thread committer_;  // started on first need
  std::condition_variable committer_cv_;
  bool committer_turn_ = false;  // the committer owns the queue now
  bool committer_stopping_ = false;

  // Polls that found nothing, by worker and project: the answer stands while no write has bumped
  // the generation the poll read before it looked, within the same month (budgets are monthly).
  struct EmptyPoll {
    uint64_t generation = 0;
    int64_t month = 0;
    std::string mode;  // the frontier mode it saw, for stores that follow another's mode
  };
  static constexpr size_t kEmptyPollShards = 64;
  struct EmptyPollShard {
    std::mutex mu;
    std::unordered_map<std::string, EmptyPoll> polls;
  };
  EmptyPollShard& EmptyPollsFor(const std::string& key);
  std::atomic<uint64_t> dispatch_gen_{0};
  std::function<void()> between_look_and_claim_for_test_;
  std::array<EmptyPollShard, kEmptyPollShards> empty_polls_;

  // Token rows already read, by digest: every request authenticates, and tokens rarely change.
  // The memory holds for one generation of token_gen_ only; expiry is judged at every use.
  struct KnownToken {
    Principal principal;
    bool revoked = false;
  };
  std::atomic<uint64_t> token_gen_{0};
  std::mutex known_tokens_mu_;
  uint64_t known_tokens_gen_ = 0;  // the generation the remembered rows were read in
  std::unordered_map<std::string, KnownToken> known_tokens_;

  // The endpoints and capability scores as last read: the gateway reads both at every call, and
  // they change when a worker comes or goes. Each holds for one generation of pool_gen_.
  std::atomic<uint64_t> pool_gen_{0};
  GenerationMemo<json::List<Endpoint>> endpoints_memo_;
  GenerationMemo<std::map<std::string, double, std::less<>>> scores_memo_;
};

}  // namespace ludra::store
