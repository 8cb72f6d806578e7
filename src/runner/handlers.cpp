/*
 * Routes each claimed task and carries out plain prompt tasks, plus the reports every handler
 * sends. handle runs GPU arbitration, then RouteOf picks a registered handler, a fixed refusal, or
 * HandlePlain. HandlePlain builds a prompt from the brief and the task's context files through
 * buildPrompt and ReadContextRef. Every path ends in reportComplete or reportFail, which hand
 * their reports to the reporter; reportComplete adds a ledger entry from LedgerReport when it is
 * given a charge. Exceptions from handlers are caught and reported as failures.
 */
#include "runner/handlers.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <set>

#include "base/errno_text.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "executor/paths.h"
#include "net/json_exchange.h"
#include "records/codecs.h"
#include "records/usage.h"
#include "records/wire.h"
#include "runner/runner.h"

namespace ludra::runner {

namespace {

bool Requires(const records::Task& task, std::string_view cap) {
  return records::Contains(task.required_caps, cap);
}

bool IsRender(const records::Task& t) { return t.type == "render" || Requires(t, "gpu-render"); }
// IsRender and IsImage match the tests in gpu_arbiter; IsExecute adds the execute case.
bool IsExecute(const records::Task& t) { return t.type == "execute" || Requires(t, "can-execute"); }
bool IsImage(const records::Task& t) { return t.type == "image" || Requires(t, "image-gen"); }

// The real path of p, or the errno of the failure.
std::string RealPath(const std::string& p, int* err) {
  // On failure err takes errno and the result is "", which is what callers test.
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    *err = errno;
    return "";
  }
  *err = 0;
  return buf;
}

// The content of one context reference, or why it is unavailable.
// A file larger than room is not read: it would not fit the prompt.
Result<std::string> ReadContextRef(const std::string& ref, const ContextFiles& files, size_t room) {
  auto refuse = [](std::string why) { return fail(Errc::forbidden, std::move(why)); };
  // Textual checks come first (absolute, escaping and hidden paths), then realpath-based checks
  // catch links that lead out of the folder or into a hidden one.
  if (path::is_abs(ref)) return refuse("only relative paths inside the working folder are read");
  std::string cleaned = path::clean(ref);
  // A cleaned path of ".." or one starting with "../" would resolve above the folder.
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return refuse("path leaves the working folder");
  }
  if (path::has_hidden_element(cleaned)) return refuse("hidden files are not read");

  int err = 0;
  // An empty work_dir means the process's current folder.
  std::string root = RealPath(files.work_dir.empty() ? "." : files.work_dir, &err);
  if (root.empty()) return refuse("working folder: " + errno_text(err));
  // A root of "/" is refused, because every path would lie within it.
  if (root == "/") return refuse("the working folder is the file-system root");
  std::string real = RealPath(path::join(root, cleaned), &err);
  if (real.empty()) return fail(fs::os_failure("open", ref, err));
  if (!path::within(root, real)) return refuse("path leaves the working folder");
  // A link inside the folder may still lead into a hidden folder below it.
  auto rel = path::rel(root, real);
  if (!rel || path::has_hidden_element(*rel)) return refuse("hidden files are not read");
  // Private files are compared by real path, so a link or relative name that reaches one is
  // refused too; a private file that cannot be resolved is skipped.
  for (const std::string& priv : files.private_files) {
    int perr = 0;
    std::string p = RealPath(priv, &perr);
    if (!p.empty() && p == real) return refuse("the runner's own files are not read");
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return fail(fs::os_failure("stat", ref, errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // A prompt holds what a model can read; a huge (or sparse) file would only exhaust memory. The
  // bounded read also holds for a file that grows after the check.
  if (static_cast<uint64_t>(st.st_size) > executor::kMaxReadAll) {
    return refuse("file too large (over 10 MiB)");
  }
  // room is what remains of the context budget; a file over it is refused with the limit message
  // rather than cut.
  if (static_cast<uint64_t>(st.st_size) > room) {
    return refuse("the prompt's context files are limited to " +
                  std::to_string(kMaxContextBytes >> 20) + " MiB");
  }
  // O_CLOEXEC keeps the descriptor out of child processes.
  Fd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(fs::os_failure("open", real, errno));
  return executor::ReadAll(fd.get(), real);
}

}  // namespace

Route RouteOf(const Config& cfg, const records::Task& task) {
  // Order decides overlaps, with configured routes tested before refusals. For example, an image
  // task on a runner that has an executor but no sd passes every earlier test and gets no_image.
  if (cfg.render && IsRender(task)) return Route::render;
  if (cfg.executor) {
    if (IsExecute(task)) return Route::execute;
    if (task.type == "review") return Route::review;
  }
  if (cfg.sd && IsImage(task)) return Route::image;
  if (!cfg.executor && (IsExecute(task) || task.type == "review")) return Route::no_executor;
  if (!cfg.render && IsRender(task)) return Route::no_render;
  if (!cfg.sd && IsImage(task)) return Route::no_image;
  return Route::plain;
}

std::string buildPrompt(const records::Task& task, const ContextFiles& files) {
  std::string prompt = task.brief;
  std::set<std::string> seen;
  size_t used = 0, left_out = 0;
  for (const std::string& ref : task.context_refs) {
    std::string key = path::clean(ref);
    // Duplicate references are skipped by their cleaned path. After kMaxContextRefsRead distinct
    // ones, each later new reference is counted as left out without being read.
    if (seen.contains(key)) continue;
    if (seen.size() == kMaxContextRefsRead) {
      ++left_out;
      continue;
    }
    seen.insert(std::move(key));
    std::string section = "\n--- context: " + ref;
    // room is the unused part of the budget; min keeps the subtraction from wrapping.
    auto content = ReadContextRef(ref, files, kMaxContextBytes - std::min(used, kMaxContextBytes));
    if (content) {
      section += " ---\n" + *content;
    } else {
      section += " (unavailable: " + content.error().message + ") ---";
    }
    // The budget counts whole sections, headers included. A section that does not fit is replaced
    // by a short unavailable header, and if even that does not fit, the reference counts as left
    // out.
    if (used + section.size() > kMaxContextBytes) {
      section = "\n--- context: (unavailable: the prompt's context files are limited to " +
                std::to_string(kMaxContextBytes >> 20) + " MiB) ---";
      if (used + section.size() > kMaxContextBytes) {
        ++left_out;
        continue;
      }
    }
    used += section.size();
    prompt += section;
  }
  // The closing note is appended outside the byte budget.
  if (left_out > 0) {
    prompt += "\n--- context: " + std::to_string(left_out) + " more references left out (at most " +
              std::to_string(kMaxContextRefsRead) + " files and " +
              std::to_string(kMaxContextBytes >> 20) + " MiB are read) ---";
  }
  return prompt;
}

void Runner::handle(std::stop_token stop, const records::Task& task) {
  arbiter_.arbitrateGPU(stop, task);
  const TaskHandlers& h = options_.handlers;
  switch (RouteOf(cfg_, task)) {
    case Route::render:
      return RunHandler(h.render, "render", stop, task);
    case Route::execute:
      return RunHandler(h.execute, "execute", stop, task);
    case Route::review:
      return RunHandler(h.review, "review", stop, task);
    case Route::image:
      return RunHandler(h.image, "image", stop, task);
    case Route::no_executor:
      return reportFail(stop, task.id, std::string(kNoExecutor));
    case Route::no_render:
      return reportFail(stop, task.id, std::string(kNoRender));
    case Route::no_image:
      return reportFail(stop, task.id, std::string(kNoImage));
    case Route::plain:
      break;
  }
  // Plain tasks get the same exception guard as RunHandler.
  try {
    HandlePlain(stop, task);
  } catch (const std::exception& e) {
    reportFail(stop, task.id, std::string("internal error: ") + e.what());
  }
}

void Runner::RunHandler(const TaskHandler& handler, std::string_view kind, std::stop_token stop,
                        const records::Task& task) {
  if (!handler) {
    return reportFail(stop, task.id,
                      std::string(kind) + " tasks are not supported by this runner build");
  }
  // A handler that throws has not reported its task; report it here so it does not stay claimed.
  try {
    handler(*this, stop, task);
  } catch (const std::exception& e) {
    reportFail(stop, task.id, std::string("internal error: ") + e.what());
  }
}

void Runner::HandlePlain(std::stop_token stop, const records::Task& task) {
  // provider_ is checked before the prompt is built, so a runner without an endpoint reads no
  // context files.
  if (!provider_) return reportFail(stop, task.id, std::string(kNoEndpoint));
  ContextFiles files{options_.context_dir, options_.private_files};
  std::string prompt = buildPrompt(task, files);
  std::string model = selectModelFor(task);
  auto prov = providerForModel(model);
  if (!prov) return reportFail(stop, task.id, prov.error().message);
  auto done = (*prov)->Complete(stop, prompt);
  if (!done) return reportFail(stop, task.id, done.error().message);

  // The result is reported even when the runner is being stopped: the work is done.
  ReportOutcome sent =
      reportComplete(stop, task.id, done->text, "report completion for " + task.id,
                     Charge{endpointForModel(model), done->tokens_in, done->tokens_out, "draft"});
  // Only a delivered report is logged; the arrow separates tokens in from tokens out.
  if (sent == ReportOutcome::delivered) {
    log::line("task " + task.id + " done (" + std::to_string(done->tokens_in) + "\u2192" +
              std::to_string(done->tokens_out) + " tokens, model=" + model + ")");
  }
}

ReportOutcome Runner::reportComplete(std::stop_token stop, const std::string& task_id,
                                     const std::string& result, std::string what,
                                     std::optional<Charge> charge) {
  // The completion goes first and the ledger entry, when built, second, both in one Send.
  std::vector<SpooledReport> reports;
  reports.push_back({std::string(kReportComplete), task_id,
                     json::encode(records::CompleteBody{result, worker_id_}), std::move(what)});
  if (charge) {
    // A ledger entry that cannot be encoded is left out, and the completion is still sent.
    if (auto ledger = LedgerReport(task_id, *charge)) reports.push_back(std::move(*ledger));
  }
  return reporter_->Send(stop, std::move(reports));
}

void Runner::reportFail(std::stop_token stop, const std::string& task_id,
                        const std::string& reason) {
  // A stop cuts the task's last step short ("git rev-parse: signal: killed"): the reason says
  // first that the runner was stopped, so nobody looks for a fault in the step.
  const std::string told =
      stop.stop_requested() ? std::string(kStoppedWhileWorking) + " (" + reason + ")" : reason;
  // For example, reason "x" during a stop is logged and sent as kStoppedWhileWorking followed by "
  // (x)".
  log::line("task " + task_id + " failed: " + told);
  // Sent even when the runner is being stopped, so the task does not stay claimed.
  (void)reporter_->Send(
      stop, {std::string(kReportFail), task_id, json::encode(records::FailBody{told, worker_id_}),
             "report failure for " + task_id});
}

void Runner::reportDiag(std::stop_token stop, const records::DiagEntry& entry) {
  // A diagnostic that cannot be encoded is only logged and never sent.
  auto body = net::json_body(entry);
  if (!body) {
    log::line("append diag: " + body.error().message);
    return;
  }
  (void)reporter_->Send(stop,
                        {std::string(kReportDiag), entry.task_id, std::move(*body), "append diag"});
}

std::optional<SpooledReport> Runner::LedgerReport(const std::string& task_id,
                                                  const Charge& charge) const {
  double in_price = 0;
  double out_price = 0;
  // Prices are always those of the first configured endpoint; with no endpoints both prices stay
  // zero.
  if (!cfg_.endpoints.empty()) {
    in_price = cfg_.endpoints.front().cost_in_per_mtok;
    out_price = cfg_.endpoints.front().cost_out_per_mtok;
  }
  // Each call's counts were made sane as they came; their sum over a step's turns is bounded
  // again, and the money computed from it so that nothing wraps around.
  const std::string source = "ledger for " + task_id;
  records::LedgerEntry e;
  e.task_id = task_id;
  // An empty endpoint id in the charge falls back to the runner's endpoint_id_.
  e.endpoint_id = charge.endpoint_id.empty() ? endpoint_id_ : charge.endpoint_id;
  e.stage = charge.stage;
  e.tokens_in = charge.tokens_in;
  e.tokens_out = charge.tokens_out;
  records::SaneLedgerEntry(e, source);
  const records::TokenUsage used{e.tokens_in, e.tokens_out};
  e.cost = records::UsageCost(used, in_price, out_price, source);
  // The same bounded counts are priced again at the configured frontier reference rates.
  e.frontier_equiv_cost = records::UsageCost(used, cfg_.frontier_ref_in_per_mtok,
                                             cfg_.frontier_ref_out_per_mtok, source);
  auto body = net::json_body(e);
  if (!body) {
    log::line(source + ": " + body.error().message);
    return std::nullopt;
  }
  // The ledger report is tagged with the same source text used for its log lines and the sanity
  // checks.
  return SpooledReport{std::string(kReportLedger), task_id, std::move(*body), source};
}

}  // namespace ludra::runner
