/*
 * Builds a runner from its configuration and runs it: NewRunner constructs it and opens the report
 * spool before anything else, and Run registers it and then polls for tasks. Start checks the host
 * binding, registers the worker under an instance id kept in the spool folder, and delivers
 * leftover reports before failing held tasks. It then registers endpoints, including models found
 * on the servers. Each PollOnce pass checks held claims, stops claiming while a report cannot be
 * spooled or the local backend is down, claims one task and handles it inside the update gate.
 * Heartbeat, self-update and report delivery run on helper threads that stop with Run.
 */
#include "runner/runner.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/cancel.h"
#include "base/crypto.h"
#include "base/errno_text.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "executor/tree.h"
#include "llm/ollama_local.h"
#include "runner/exec_handlers.h"

namespace ludra::runner {

namespace {

// The longest a single backend probe may take, applied to each request.
constexpr std::chrono::seconds kProbeLimit{4};
// The probe client's own timeout, set when the client is built.
constexpr std::chrono::seconds kProbeClientTimeout{5};
// Image model discovery is stopped after this long, so registration is never held up by a slow
// image server.
constexpr std::chrono::seconds kImageCapsLimit{10};

// Why a held task that the runner is not working on is failed.
constexpr std::string_view kRestartedWhileWorking = "runner restarted while working on it";
// Used once a look has succeeded. A claim found after that was made by this run, and its answer
// never arrived.
constexpr std::string_view kClaimAnswerLost =
    "runner was not working on it: the answer to its claim was lost";

Result<std::string> SystemHostname() {
  // The buffer starts zeroed and gethostname is given one byte less, so the string stays
  // terminated even if the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return fail(Errc::other, "hostname: " + errno_text(errno));
  }
  return std::string(buf);
}

// The GPU arbiter is told about the image server and every endpoint, so work sharing one GPU can
// be coordinated.
GpuSettings GpuSettingsOf(const Config& cfg) {
  GpuSettings s;
  if (cfg.sd) {
    s.shared_gpu = cfg.sd->shared_gpu;
    s.sd_endpoint = cfg.sd->endpoint;
  }
  for (const EndpointConfig& ep : cfg.endpoints) s.endpoints.push_back({ep.provider, ep.base_url});
  return s;
}

}  // namespace

// Twelve random bytes in hex give 24 characters, or "" if random bytes cannot be had. Without a
// spool folder every start gets a new id.
std::string RunnerInstance(const std::string& spool_dir) {
  auto fresh = [] {
    auto bytes = crypto::random_bytes(12);
    return bytes ? crypto::hex(*bytes) : std::string();
  };
  if (spool_dir.empty()) return fresh();
  const std::string file = path::join({spool_dir, "instance"});
  // An empty or blank file counts as absent and is replaced with a new id.
  if (auto kept = fs::read_file(file); kept && !text::trim_space(*kept).empty()) {
    return std::string(text::trim_space(*kept));
  }
  std::string made = fresh();
  // Without it kept, a restart is taken for another process until the first is no longer heard.
  if (auto st = fs::write_file_atomic(file, made, 0600); !st) {
    log::line("keep runner instance: " + st.error().message);
  }
  return made;
}

namespace {

// With no home folder this gives "", which makes the reporter keep reports in memory only.
std::string DefaultSpoolDir() {
  auto home = fs::home_dir();
  if (!home) return "";
  return SpoolDirFor(path::join({*home, ".ludra", "runner.json"}));
}

}  // namespace

// "/etc/x/runner.json" gives "/etc/x/runner.spool". A name that is just ".json" keeps it whole
// (".json.spool"), and "cfg.yaml" gives "cfg.yaml.spool".
std::string SpoolDirFor(const std::string& config_path) {
  std::string name = path::base(config_path);
  if (name.ends_with(".json") && name.size() > 5) name.resize(name.size() - 5);
  return path::join(path::dir(config_path), name + ".spool");
}

std::string SharedSpoolDirFor(const std::string& config_path) {
  return path::join(path::dir(config_path), "spool");
}

// The answer body is discarded through the sink. Only a 200 within kProbeLimit counts as
// reachable.
bool endpointReachable(const net::HttpClient& client, std::stop_token stop, std::string_view base) {
  net::ClientRequest req;
  req.url = llm::TrimTrailingSlashes(base) + "/api/tags";
  req.timeout = kProbeLimit;
  req.stop = std::move(stop);
  req.body_sink = [](const net::ClientResponse&, std::string_view) { return Status{}; };
  auto resp = client.send(req);
  return resp && resp->status == 200;
}

Result<std::unique_ptr<Runner>> NewRunner(Config cfg, RunnerOptions options) {
  // A runner with no model endpoint and no render target could take no work, so it is refused at
  // once.
  if (cfg.endpoints.empty() && !cfg.render) {
    return fail(Errc::bad_input, "runner has no endpoints and no render target: nothing to do");
  }
  std::unique_ptr<Runner> r(new Runner(std::move(cfg), std::move(options)));
  // Opened first, so a spool locked by another runner stops this one before it touches anything
  // else.
  if (auto st = r->reporter_->Open(); !st) return fail(st.error());
  if (r->cfg_.executor) {
    // The calibration file is the runner's state too; it is hidden like the configuration.
    std::vector<std::string> hidden = r->options_.private_files;
    hidden.push_back(r->options_.calib_path.value_or(calibPath()));
    r->agent_box_ = PrepareAgentBox(*r->cfg_.executor, hidden);
  }
  std::optional<llm::ModelServer> base;
  if (r->base_endpoint_) {
    const EndpointConfig& ep = *r->base_endpoint_;
    // The context size is the calibrated one for the model, not the configured value.
    int num_ctx = r->calibrator_->numCtxFor(ep.model);
    auto prov = llm::New(ep.provider, ep.base_url, ep.model, ep.api_key, 0, num_ctx);
    if (!prov) return fail(wrap("create provider", prov.error()));
    r->provider_ = std::move(*prov);
    base = llm::ModelServer{ep.provider, ep.base_url, ep.api_key, ep.model};
  }
  Calibrator* calib = r->calibrator_.get();
  // The catalog asks the calibrator for each model and server it builds, so every provider gets a
  // calibrated context.
  r->models_ = std::make_unique<llm::ModelCatalog>(
      base, r->provider_, [calib](const std::string& model, const llm::ModelServer& server) {
        return calib->numCtxFor(model, server);
      });
  return r;
}

Runner::Runner(Config cfg, RunnerOptions options)
    : cfg_(std::move(cfg)),
      client_(cfg_.coordinator, cfg_.token),
      options_(std::move(options)),
      arbiter_(GpuSettingsOf(cfg_)),
      probe_client_(kProbeClientTimeout) {
  // The first endpoint is the base. Its num_ctx is clamped into int range, so a negative value
  // becomes 0 and a huge one INT_MAX.
  AccelInfo accel = options_.accel ? *options_.accel : DetectAccel();
  std::string calib = options_.calib_path ? *options_.calib_path : calibPath();
  BaseEndpoint base;
  if (!cfg_.endpoints.empty()) {
    base_endpoint_ = cfg_.endpoints.front();
    base = {base_endpoint_->provider, base_endpoint_->base_url,
            static_cast<int>(std::clamp<int64_t>(base_endpoint_->num_ctx, 0, INT_MAX))};
  }
  calibrator_ = std::make_unique<Calibrator>(base, accel, calib);
  // Kept as a function so checkHost reads the name only when the config binds a host.
  if (!options_.hostname) options_.hostname = SystemHostname;
  std::string spool = options_.spool_dir ? *options_.spool_dir : DefaultSpoolDir();
  reporter_ = std::make_unique<Reporter>(client_, std::move(spool), options_.reports,
                                         options_.shared_spool_dir);
}

Runner::~Runner() {
  // No task works in it any more; one that could not be emptied goes at the next start.
  if (!worktree_root_.empty()) {
    if (auto st = executor::RemoveTree(worktree_root_); !st)
      log::line("executor: " + st.error().message);
  }
}

Status Runner::checkHost() const {
  // An empty host means no binding. Otherwise names compare case-insensitively, so "Box1" matches
  // "box1".
  if (cfg_.host.empty()) return {};
  auto actual = options_.hostname();
  if (!actual) return fail(wrap("check host", actual.error()));
  if (text::to_lower(*actual) == text::to_lower(cfg_.host)) return {};
  return fail(Errc::forbidden, "runner is bound to host " + fmt::quote(cfg_.host) +
                                   " but is running on " + fmt::quote(*actual) +
                                   " \u2014 refusing to start (run `ludra runner join` on " +
                                   cfg_.host + ", or fix the config's host)");
}

StrList Runner::effectiveCaps(std::stop_token stop) const {
  std::vector<std::string> caps(cfg_.capabilities.begin(), cfg_.capabilities.end());
  // A "frontier" runner offers neither execute nor review, even with an executor configured.
  if (cfg_.executor && !records::Contains(cfg_.capabilities, "frontier")) {
    // Without a box no execute work is taken; a review runs no command the model chose.
    if (agent_box_.ready() && !disk_low_) caps.push_back("can-execute");
    caps.push_back("can-review");
  }
  if (cfg_.render) caps.push_back("gpu-render");
  if (cfg_.sd) {
    caps.push_back("image-gen");
    if (options_.image_model_caps) {
      // limit stops either when the caller's token stops or when the timer sleeps out
      // kImageCapsLimit. The timer is stopped after the call and joined when it leaves scope.
      std::stop_source limit;
      std::stop_callback follow(stop, [&] { limit.request_stop(); });
      std::jthread timer([&limit](std::stop_token own) {
        if (sleep_for(own, kImageCapsLimit)) limit.request_stop();
      });
      auto words = options_.image_model_caps(limit.get_token(), *cfg_.sd);
      timer.request_stop();
      if (words) {
        caps.insert(caps.end(), words->begin(), words->end());
      } else {
        log::line("image model discovery: " + words.error().message);
      }
    }
  }
  // Empty words are skipped and only the first occurrence of each word is kept, in order.
  auto out = StrList::Empty();
  for (std::string& c : caps) {
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<std::string> Runner::localOllamaURLs() const {
  std::vector<std::string> urls;
  for (const EndpointConfig& ep : cfg_.endpoints) {
    // Provider names compare case-insensitively. Each base URL is probed only once, however many
    // models it serves.
    if (text::ascii_lower(ep.provider) != "ollama" || ep.base_url.empty()) continue;
    if (std::find(urls.begin(), urls.end(), ep.base_url) == urls.end()) {
      urls.push_back(ep.base_url);
    }
  }
  return urls;
}

bool Runner::inferenceBackendHealthy(std::stop_token stop) const {
  std::vector<std::string> urls = localOllamaURLs();
  if (urls.empty()) return true;  // nothing local to wait for
  for (const std::string& u : urls) {
    // One reachable server is enough to keep claiming.
    if (endpointReachable(probe_client_, stop, u)) return true;
  }
  return false;
}

std::string Runner::selectModelFor(const records::Task& task) const {
  return models_->SelectModelFor(task, cfg_.model_by_type);
}

Result<std::shared_ptr<llm::Provider>> Runner::providerForModel(const std::string& model) {
  return models_->ProviderForModel(model);
}

std::string Runner::endpointForModel(const std::string& model) const {
  return models_->EndpointForModel(model, endpoint_id_);
}

void Runner::setEndpointsAvailable(std::stop_token stop, bool available) {
  // The set covers the primary endpoint and each detected model's endpoint, each once. A failure
  // is only logged, because the next change of state sends it again.
  std::set<std::string> ids;
  if (!endpoint_id_.empty()) ids.insert(endpoint_id_);
  for (const auto& [model, id] : models_->ModelEndpointIDs()) {
    if (!id.empty()) ids.insert(id);
  }
  for (const std::string& id : ids) {
    if (auto st = client_.SetEndpointAvailable(stop, id, available); !st) {
      log::line("set endpoint " + id + " available=" + (available ? "true" : "false") + ": " +
                st.error().message);
    }
  }
}

bool Runner::failHeldTasks(std::stop_token stop, const std::string& reason) {
  // A result delivered while the coordinator answers was still waiting when it was asked: the
  // tasks with a result before and after the look are both left alone.
  const auto reported = reporter_->TasksWithResults();
  auto held = client_.HeldTasks(stop, worker_id_);
  if (!held) {
    // Only the first of a run of failed looks is logged, so a coordinator that stays away does not
    // fill the log.
    if (!claims_look_failed_) log::line(held.error().message);
    claims_look_failed_ = true;
    return false;
  }
  claims_look_failed_ = false;
  for (const records::Task& t : *held) {
    // Only what was asked for, whatever else an answer holds (an older coordinator's included).
    if (t.status != records::kTaskClaimed || t.assigned_worker != worker_id_) continue;
    // Finished before the restart, or just now: its result is on its way.
    if (reported.contains(t.id) || reporter_->HoldsResultFor(t.id)) continue;
    reportFail(stop, t.id, reason);
  }
  return true;
}

SteadyDuration Runner::claimCheckInterval() const {
  const int64_t beat = cfg_.heartbeat_interval_sec > 0 ? cfg_.heartbeat_interval_sec : 30;
  // Twice the heartbeat, at most a minute. A heartbeat of 20 s gives 40 s, and 30 s (also the
  // default) gives 60 s.
  return std::min<SteadyDuration>(ConfigSeconds(beat) * 2, std::chrono::minutes(1));
}

void Runner::checkClaims(std::stop_token stop) {
  const SteadyTime now = std::chrono::steady_clock::now();
  // A look that is due, after a failure or a lost claim answer, runs at once; otherwise at most
  // once per interval.
  if (!claims_due_ && now - claims_checked_ < claimCheckInterval()) return;
  // Until a look succeeds, what this worker holds may be an earlier run's.
  const std::string reason =
      claims_looked_ ? std::string(kClaimAnswerLost) : std::string(kRestartedWhileWorking);
  // A failed look leaves claims_due_ set, so the next pass tries again without waiting out the
  // interval.
  if (!failHeldTasks(stop, reason)) {
    claims_due_ = true;
    return;
  }
  claims_due_ = false;
  claims_looked_ = true;
  claims_checked_ = std::chrono::steady_clock::now();
}

Status Runner::Start(std::stop_token stop) {
  if (auto st = checkHost(); !st) return st;
  // Read before registering, so a restart registers under the same instance as the run it
  // replaces.
  instance_ = RunnerInstance(reporter_->spool_dir());
  auto id = client_.RegisterWorker(stop, cfg_.name, effectiveCaps(stop), instance_);
  if (!id) return fail(id.error());
  worker_id_ = *id;
  // What an earlier run finished goes first, so that only the tasks it left unfinished are failed.
  reporter_->Pump(stop);
  checkClaims(stop);
  if (cfg_.executor) PrepareExecutor(*this, stop);

  // Endpoints are registered under the host when one is bound, or the runner's name otherwise.
  const std::string machine = cfg_.host.empty() ? cfg_.name : cfg_.host;
  for (size_t i = 0; i < cfg_.endpoints.size(); ++i) {
    const EndpointConfig& ep = cfg_.endpoints[i];
    auto ep_id = client_.RegisterEndpoint(stop, machine, ep);
    if (!ep_id) {
      log::line("register endpoint " + ep.provider + "/" + ep.model + ": " + ep_id.error().message);
    } else if (i == 0) {
      endpoint_id_ = *ep_id;
    }
  }
  if (cfg_.AutoDetectModels()) {
    std::vector<llm::ModelServer> servers;
    for (const EndpointConfig& ep : cfg_.endpoints) {
      servers.push_back({ep.provider, ep.base_url, ep.api_key, ep.model});
    }
    models_->RegisterDetectedModels(
        stop, servers, [&](size_t index, const std::string& model) -> Result<std::string> {
          // Each detected model is registered as a copy of its server's configured endpoint with
          // only the model changed.
          EndpointConfig copy = cfg_.endpoints[index];
          copy.model = model;
          return client_.RegisterEndpoint(stop, machine, copy);
        });
  }
  if (cfg_.render && options_.register_render_endpoint) {
    auto rid = options_.register_render_endpoint(*this, stop, machine);
    if (rid) render_endpoint_id_ = *rid;
  }
  return {};
}

// Logs only when the state changes, so a spool that stays unwritable is reported once.
bool Runner::SpoolKeeps() {
  auto kept = reporter_->KeepUnkept();
  if (!kept && spool_keeps_) {
    log::line(kept.error().message +
              " \u2014 pausing claims until the report spool can be written");
  } else if (kept && !spool_keeps_) {
    log::line("report spool can be written again \u2014 resuming claims");
  }
  spool_keeps_ = kept.has_value();
  return spool_keeps_;
}

Pass Runner::PollOnce(std::stop_token stop) {
  if (stop.stop_requested()) return Pass::stopped;
  // Nothing is being handled between two passes: a claim the coordinator has this worker holding
  // now is one whose answer was lost.
  checkClaims(stop);
  // A result that could not be kept would be lost with a stop: take no more until it is.
  if (!SpoolKeeps()) return Pass::paused;
  // Endpoints are marked unavailable only on the change to unhealthy. The paused heartbeat goes on
  // every pass so the coordinator still hears from the worker.
  if (!inferenceBackendHealthy(stop)) {
    if (healthy_) {
      log::line(
          "local LLM backend unreachable \u2014 pausing claims, marking endpoints unavailable");
      setEndpointsAvailable(stop, false);
    }
    if (auto st = client_.Heartbeat(stop, worker_id_, "paused"); !st) {
      log::line("heartbeat (paused): " + st.error().message);
    }
    healthy_ = false;
    return Pass::paused;
  }
  if (!healthy_) {
    log::line("local LLM backend recovered \u2014 resuming claims, marking endpoints available");
    setEndpointsAvailable(stop, true);
  }
  healthy_ = true;

  keepDiskReserve(stop);
  // Between a claim and its report the gate keeps the executable from being replaced.
  if (!gate_.Enter(stop)) return Pass::stopped;
  auto next = client_.Next(stop, worker_id_);
  // Any answer shows the coordinator is back, so reports waiting out a backoff can go now.
  if (next) reporter_->CoordinatorAnswered();
  if (!next || !*next) {
    gate_.Leave();
    if (!next) {
      // The claim may have been made with its answer lost on the way.
      claims_due_ = true;
      log::line("claim next: " + next.error().message);
      return Pass::claim_failed;
    }
    return Pass::idle;
  }
  const records::Task& task = **next;
  // Read by the heartbeat thread to report "working" while the task runs.
  busy_ = true;
  if (auto st = client_.Heartbeat(stop, worker_id_, "working"); !st) {
    log::line("heartbeat (working): " + st.error().message);
  }
  handle(stop, task);
  busy_ = false;
  gate_.Leave();
  if (auto st = client_.Heartbeat(stop, worker_id_, "idle"); !st) {
    log::line("heartbeat (idle): " + st.error().message);
  }
  return Pass::handled;
}

void Runner::heartbeat(std::stop_token stop) {
  // A heartbeat interval of 0 or less falls back to 30 s.
  Ticker ticker(ConfigSeconds(cfg_.heartbeat_interval_sec > 0 ? cfg_.heartbeat_interval_sec : 30));
  while (ticker.wait(stop)) {
    if (auto st = client_.Heartbeat(stop, worker_id_, busy_ ? "working" : "idle"); !st) {
      // A failure caused by the stop is not logged.
      if (stop.stop_requested()) return;
      log::line("heartbeat: " + st.error().message);
    }
  }
}

Status Runner::Run(std::stop_token stop) {
  if (auto st = Start(stop); !st) {
    // A start cut short by a stop is an orderly exit, not an error.
    if (stop.stop_requested()) return {};
    return st;
  }
  // The helper threads stop with the caller's token and, at the latest, when Run returns.
  std::stop_source helpers;
  std::stop_callback follow(stop, [&] { helpers.request_stop(); });
  SelfUpdateOptions upd = options_.update;
  upd.interval_sec = cfg_.update_check_interval_sec;
  SelfUpdater updater(client_, gate_, std::move(upd));
  std::jthread beat([this, t = helpers.get_token()] { heartbeat(t); });
  std::jthread update([&updater, t = helpers.get_token()] { updater.Loop(t); });
  std::jthread reports([this, t = helpers.get_token()] { reporter_->Loop(t); });

  // A poll interval below a second would spin; such a file gets the default pace.
  const auto interval = ConfigSeconds(cfg_.poll_interval_sec >= 1 ? cfg_.poll_interval_sec : 3);
  for (;;) {
    Pass p = PollOnce(stop);
    if (p == Pass::stopped) break;
    if (p != Pass::handled && !sleep_for(stop, interval)) break;
  }
  helpers.request_stop();
  // The reporter is joined before LogUnkept, so no delivery is in progress while unspooled reports
  // are listed. The other helpers are joined when Run returns.
  reports.join();
  reporter_->LogUnkept();
  return {};
}

}  // namespace ludra::runner
