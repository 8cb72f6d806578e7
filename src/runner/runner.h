// One worker of the fleet inside a process: it binds to its host, registers its worker and model
// endpoints, then claims tasks one at a time and reports them, heartbeats, pauses its claims while
// its local model server is down, and (headless) keeps itself at the runner channel's build.
//
// Threads: Run's caller runs the poll loop; Run starts the heartbeat and the self-update on
// threads of their own and stops them when it returns. Only `busy` is shared between the poll loop
// and the heartbeat. The model and endpoint maps are written before those threads start.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "executor/workspace.h"
#include "llm/llm.h"
#include "llm/models.h"
#include "records/task.h"
#include "runner/accel.h"
#include "runner/agent_box.h"
#include "runner/calibration.h"
#include "runner/config.h"
#include "runner/coord_client.h"
#include "runner/gpu_arbiter.h"
#include "runner/reporter.h"
#include "runner/selfupdate.h"

namespace ludra::runner {

class Runner;

// Handles one kind of task and reports its outcome to the coordinator itself.
using TaskHandler =
    std::function<void(Runner& runner, std::stop_token stop, const records::Task& task)>;

// The handlers other parts of the runtime supply. An empty one fails its tasks with a message
// saying this build cannot run them.
struct TaskHandlers {
  TaskHandler execute;
  TaskHandler review;
  TaskHandler image;
  TaskHandler render;
};

struct RunnerOptions {
  TaskHandlers handlers;
  std::optional<AccelInfo> accel;         // empty: detected at construction
  std::optional<std::string> calib_path;  // empty: ~/.ludra/calibration.json
  // The "image-model:" words of the ComfyUI server (asked within 10 s); empty: none.
  std::function<Result<std::vector<std::string>>(std::stop_token, const SDConfig&)>
      image_model_caps;
  // Registers the render endpoint and gives its id; empty: none is registered.
  std::function<Result<std::string>(Runner&, std::stop_token, const std::string& machine)>
      register_render_endpoint;
  // The machine's host name; empty: gethostname.
  std::function<Result<std::string>()> hostname;
  // Files no task may read into a prompt, whatever the folder: the configuration file.
  std::vector<std::string> private_files;
  // The folder a plain task's context references are read from; empty: the working folder.
  std::string context_dir;
  // Self-update settings; the interval comes from the configuration.
  SelfUpdateOptions update;
  // The folder reports wait in until the coordinator has them (the programs keep one per
  // configuration file, beside it: SpoolDirFor); empty: ~/.ludra/runner.spool; "": memory only.
  std::optional<std::string> spool_dir;
  // The folder runners of an earlier build shared beside their configuration; its reports are
  // taken over at start. "": none.
  std::string shared_spool_dir;
  // The waits between tries of a report the coordinator did not take.
  ReporterOptions reports;
};

// What a finished task cost: one ledger entry, priced at the first endpoint's prices.
struct Charge {
  std::string endpoint_id;  // "" charges the first endpoint
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  std::string stage;
};

// What one pass of the poll loop did.
enum class Pass { stopped, handled, idle, claim_failed, paused };

class Runner {
 public:
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  // Registers and works until stop; ok after a stop, else the start-up error (host binding,
  // registration). Used once per Runner.
  [[nodiscard]] Status Run(std::stop_token stop);

  // The start-up half of Run: host check, worker, endpoint, model and render registration.
  [[nodiscard]] Status Start(std::stop_token stop);
  // One pass of the poll loop without its sleep: health gate, claim, handle.
  Pass PollOnce(std::stop_token stop);

  // Sends the task to its handler; every task ends completed or failed (as far as the
  // coordinator can be reached).
  void handle(std::stop_token stop, const records::Task& task);
  // Reports a finished task's result through the spool, with the ledger entry of what it cost
  // when given (spooled before the result is first tried); what names it in the log ("report
  // completion for T"). Delivered, kept for later tries, dropped because the coordinator says the
  // task is no longer this worker's (its ledger entry is still delivered: the call was paid), or
  // refused: the coordinator cannot take the result and the task is failed instead.
  ReportOutcome reportComplete(std::stop_token stop, const std::string& task_id,
                               const std::string& result, std::string what,
                               std::optional<Charge> charge = std::nullopt);
  // Logs and reports a failed task (through the spool); when the runner is being stopped, the
  // reason is kStoppedWhileWorking (handlers.h) with the given one in parentheses.
  void reportFail(std::stop_token stop, const std::string& task_id, const std::string& reason);
  // Posts a diagnostic entry (through the spool).
  void reportDiag(std::stop_token stop, const records::DiagEntry& entry);
  // Fails, giving reason, every task the coordinator has this worker holding and the spool holds
  // no result of. Called only while no task is being handled, so each was left by an earlier run
  // (at start) or claimed by an answer that never arrived. false when the coordinator could not
  // say; the first of a run of such failures is logged.
  bool failHeldTasks(std::stop_token stop, const std::string& reason);
  // The model for a task: its last "model=" reference, the per-type table or the base model,
  // limited to the installed models when any were found; "" without a base endpoint.
  std::string selectModelFor(const records::Task& task) const;
  // The base provider for the base model (or an empty name), else one built and kept per model.
  [[nodiscard]] Result<std::shared_ptr<llm::Provider>> providerForModel(const std::string& model);
  // The endpoint id to charge for a model.
  std::string endpointForModel(const std::string& model) const;

  // The capability words registered with the coordinator.
  StrList effectiveCaps(std::stop_token stop) const;
  // Distinct base addresses of the Ollama endpoints, in configuration order.
  std::vector<std::string> localOllamaURLs() const;
  bool inferenceBackendHealthy(std::stop_token stop) const;

  const Config& config() const { return cfg_; }
  // The operating system's host name (or the test's stand-in).
  Result<std::string> hostname() const { return options_.hostname(); }
  const Client& client() const { return client_; }
  const std::string& worker_id() const { return worker_id_; }
  const std::string& endpoint_id() const { return endpoint_id_; }
  const std::string& render_endpoint_id() const { return render_endpoint_id_; }
  const std::optional<EndpointConfig>& base_endpoint() const { return base_endpoint_; }
  const llm::ModelCatalog& models() const { return *models_; }
  Calibrator& calibrator() { return *calibrator_; }
  const GpuArbiter& arbiter() const { return arbiter_; }
  // The box the agent's commands run in, or why execute work is refused.
  const AgentBox& agent_box() const { return agent_box_; }
  bool busy() const { return busy_.load(); }
  TaskGate& gate() { return gate_; }
  // The executor's repositories as read before any task ran (PrepareExecutor), by folder. The poll
  // loop's alone once Start returned.
  std::map<std::string, executor::RepoPin>& repoPins() { return repo_pins_; }
  // The folder of its own the runner's worktrees are made in (PrepareExecutor); empty: none.
  std::string& worktreeRoot() { return worktree_root_; }
  Reporter& reporter() { return *reporter_; }

 private:
  friend Result<std::unique_ptr<Runner>> NewRunner(Config cfg, RunnerOptions options);
  Runner(Config cfg, RunnerOptions options);

  Status checkHost() const;
  // Compares the coordinator's claims for this worker with what it works on (nothing, between two
  // passes) when that is due: until a look has succeeded since the start, after a failed claim,
  // and every claimCheckInterval.
  void checkClaims(std::stop_token stop);
  // Every other heartbeat interval, a minute at most.
  SteadyDuration claimCheckInterval() const;
  void setEndpointsAvailable(std::stop_token stop, bool available);
  void heartbeat(std::stop_token stop);
  void HandlePlain(std::stop_token stop, const records::Task& task);
  void RunHandler(const TaskHandler& handler, std::string_view kind, std::stop_token stop,
                  const records::Task& task);
  // The ledger report of a charge; none when its body cannot be made (logged).
  std::optional<SpooledReport> LedgerReport(const std::string& task_id, const Charge& charge) const;
  // Whether the spool keeps every report; while it cannot, claims pause (logged once each way).
  bool SpoolKeeps();
  // Stops offering can-execute while the work folder or the spool has less free space than the
  // executor's reserve, and offers it again once there is, re-registering and logging each turn
  // (disk_reserve.cpp).
  void keepDiskReserve(std::stop_token stop);

  // Set at construction.
  const Config cfg_;
  const Client client_;
  RunnerOptions options_;
  std::shared_ptr<llm::Provider> provider_;  // the base provider; null without endpoints
  std::optional<EndpointConfig> base_endpoint_;
  std::unique_ptr<Calibrator> calibrator_;
  GpuArbiter arbiter_;
  const net::HttpClient probe_client_;  // the health gate's, 5 s per request

  std::unique_ptr<llm::ModelCatalog> models_;  // detected models, per-model providers
  AgentBox agent_box_;                         // decided with an executor section
  std::unique_ptr<Reporter> reporter_;         // every report to the coordinator goes through it

  // Written by Start, before the other threads begin; read-only afterwards.
  std::string instance_;  // this process among others that may use the same name
  std::string worker_id_;
  std::string endpoint_id_;
  std::string render_endpoint_id_;

  // The poll loop's own state.
  bool healthy_ = true;
  bool spool_keeps_ = true;
  bool disk_low_ = false;            // can-execute withdrawn for want of free space
  bool claims_due_ = true;           // the coordinator's claims are to be compared at the next pass
  bool claims_looked_ = false;       // a look succeeded since the start
  bool claims_look_failed_ = false;  // the last look failed (logged once a run)
  SteadyTime claims_checked_{};      // when a look last succeeded
  std::map<std::string, executor::RepoPin> repo_pins_;
  std::string worktree_root_;

  std::atomic<bool> busy_{false};  // written by the poll loop, read by the heartbeat
  TaskGate gate_;
};

// Builds a runner and takes up the reports its spool holds; it never calls the coordinator, but
// may calibrate the base model against its Ollama server first, and with an executor section
// decides the agent's box (agent_box.h). Errors: "create provider: ...", "runner has no endpoints
// and no render target: nothing to do", "report spool: ...".
[[nodiscard]] Result<std::unique_ptr<Runner>> NewRunner(Config cfg, RunnerOptions options = {});

// Where the reports of a runner whose configuration is config_path wait: a folder of its own
// beside it, named after the file ("runner.json": "runner.spool").
std::string SpoolDirFor(const std::string& config_path);
// The name of the runner process that holds the spool folder spool_dir: made once and kept in
// it, so that a restart is the same runner and another process (another folder) is not; a new
// one each time for a spool kept in memory ("").
std::string RunnerInstance(const std::string& spool_dir);
// The one folder runners of an earlier build shared beside their configuration: "spool".
std::string SharedSpoolDirFor(const std::string& config_path);

// Whether the Ollama server at base answers GET /api/tags with 200 within 4 s. client is the
// health probe's own (5 s time-out).
bool endpointReachable(const net::HttpClient& client, std::stop_token stop, std::string_view base);

}  // namespace ludra::runner
