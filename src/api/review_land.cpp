// Review verdicts and landing: an approval counts toward the project's land policy, and a land
// completes the approved parent and merges its branch through the project's forge.
#include <stop_token>
#include <string>

#include "api/handler.h"
#include "api/respond.h"
#include "base/fmt.h"
#include "base/log.h"
#include "forge/forge.h"
#include "records/wire.h"

namespace ludra::api {

namespace {

// The merge step of a land: merges branch into base ("main" when empty) through the forge of the
// task's project and answers the web address; "" when nothing was merged, which the log says why:
// the client's answer points there.
std::string mergeLandedBranch(std::stop_token stop, store::Store& s, const std::string& task_id,
                              const std::string& branch, const std::string& base) {
  const std::string not_merged =
      "land " + task_id + ": branch " + fmt::quote(log::bounded(branch)) + " not merged: ";
  // The land already stands: nothing here may undo it, so every failure only skips the merge.
  auto task = s.GetTask(task_id);
  if (!task) {
    log::line(not_merged + "read task: " + task.error().message);
    return "";
  }
  auto cfg = s.GetForgeConfig(task->project);
  if (!cfg) {
    log::line(not_merged + "read the forge setting of project " + fmt::quote(task->project) + ": " +
              cfg.error().message);
    return "";
  }
  if (!cfg->has_value()) {
    log::line(not_merged + "project " + fmt::quote(task->project) +
              " has no forge and no default forge is set (ludra forge set, ludra forge default "
              "set); the branch stays as pushed, to merge by hand");
    return "";
  }
  // A client that leaves stops the merge; the forge client's time-out bounds it otherwise.
  auto merged =
      forge::MergeBranch(stop, **cfg, base.empty() ? "main" : base, branch, "Land " + task_id);
  if (!merged) {
    log::line("land " + task_id + ": forge auto-merge failed: " + merged.error().message);
    return "";
  }
  if (merged->empty()) log::line(not_merged + "the forge named no merged change");
  return *merged;
}

}  // namespace

void reviewTask(const Settings&, net::Request& r, net::ResponseWriter& w) {
  records::VerdictBody body;
  if (auto rd = readJSON(r, body); !rd) return writeError(w, 400, rd.error().message);
  if (body.verdict != "approve" && body.verdict != "reject") {
    return writeError(w, 400, "verdict must be approve or reject");
  }
  std::string id = PathValue(r, "id");
  store::Store& s = store(r);
  if (body.verdict == "approve") {
    // Only the review a pipeline is waiting on counts as an approval of its parent.
    if (auto p = s.PipelineByReviewTask(id); p) {
      if (auto st = s.RecordApproval(p->parent_task, PrincipalFrom(r).name); !st) {
        log::line("record approval for " + p->parent_task + ": " + st.error().message);
      }
    }
  }
  writeNoContentOr404(w, s.CompleteTask(id, body.verdict));
}

void landTask(const Settings&, net::Request& r, net::ResponseWriter& w) {
  // The body is optional: without one (or with one that does not read) nothing is merged.
  records::LandBody body;
  if (auto rd = readJSON(r, body); !rd) body = records::LandBody{};
  std::string id = PathValue(r, "id");
  store::Store& s = store(r);

  // A task that does not exist has no policy; the pipeline lookup below refuses it.
  if (auto task = s.GetTask(id); task) {
    records::Principal who = PrincipalFrom(r);
    auto decision = s.LandAllowed(task->project, id, who.name, who.role);
    if (!decision) return writeError(w, 500, decision.error().message);
    if (!decision->allowed) {
      return writeError(w, 403, "land blocked by policy: " + decision->reason);
    }
  } else if (!task.error().is_not_found()) {
    return writeError(w, 500, task.error().message);
  }

  auto result = s.LandPipeline(id);
  if (!result) return writeError(w, 400, result.error().message);

  records::LandAnswer answer{*result, ""};
  if (!body.branch.empty()) {
    answer.merged = mergeLandedBranch(r.stop_token(), s, id, body.branch, body.base);
  }
  writeJSON(w, 200, answer);
}

}  // namespace ludra::api
