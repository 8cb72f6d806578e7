// The review commands: a person takes a runner's place in a pipeline's review stage. The verdict
// is written as the review task's result in the same form a runner's review writes, so the
// pipeline goes on exactly as after a machine review. An approval goes through the review route,
// which also records it, so that a person's approval counts toward the project's land policy.
#include <string>
#include <tuple>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "records/task.h"
#include "records/wire.h"

namespace ludra::cli {

namespace {

// Marks a task taken by a person; it names no registered worker, so no runner is handed it.
constexpr char kReviewer[] = "reviewer";
// Longest brief, in bytes, that List prints whole; a longer one is cut by fmt::cut_bytes_raw at
// kListBriefMax - 3 bytes with "..." marking the cut, e.g. a 120-byte brief is cut at 47.
constexpr size_t kListBriefMax = 50;

bool IsReview(const records::Task& t) { return t.type == "review"; }

// The one review task, of any status, whose id begins with typed (byte for byte).
Result<records::Task> FindReviewTask(App& app, const std::string& typed) {
  // Fetches the whole task list with empty filters and matches on this side, so the prefix is
  // tested against every review task returned; a task of another type sharing the prefix never
  // counts.
  auto tasks = app.client.ListTasks(app.stop, "", "");
  if (!tasks) return fail(tasks.error());
  std::vector<records::Task> found;
  for (records::Task& t : *tasks) {
    if (IsReview(t) && t.id.starts_with(typed)) found.push_back(std::move(t));
  }
  // Zero matches is not_found and two or more is bad_input, so a short prefix never silently picks
  // one of several; e.g. "ab" matching ab12 and ab99 reports 2 matches.
  if (found.empty()) return fail(Errc::not_found, "no review task matching " + fmt::quote(typed));
  if (found.size() > 1) {
    return fail(Errc::bad_input, fmt::quote(typed) + " matches " + std::to_string(found.size()) +
                                     " review tasks; use a longer id");
  }
  return std::move(found[0]);
}

// Stores the verdict as the task's result through the complete route, leaving the second member of
// CompleteBody empty; only a 204 answer counts as success.
Status Complete(App& app, const std::string& id, std::string verdict) {
  return app.client.DoJSON(app.stop, "POST", "/tasks/" + PathSegment(id) + "/complete",
                           records::CompleteBody{std::move(verdict), {}}, nullptr, 204);
}

// Prints review tasks as a tab-separated table; by default done and failed ones are left out, so
// any other status, claimed ones included, counts as pending.
Status List(App& app, Args args) {
  FlagSet flags("review list");
  flags.add_bool("all", false, "include completed reviews");
  ParseOptions(app, flags, args);
  const bool all = flags.get_bool("all");
  auto tasks = app.client.ListTasks(app.stop, "", "");
  if (!tasks) return fail(tasks.error());
  std::string table = "ID\tSTATUS\tPROJECT\tBRIEF\n";
  bool any = false;
  for (const records::Task& t : *tasks) {
    if (!IsReview(t)) continue;
    if (!all && (t.status == "done" || t.status == "failed")) continue;
    std::string brief = t.brief.size() > kListBriefMax
                            ? fmt::cut_bytes_raw(t.brief, kListBriefMax - 3, "...")
                            : t.brief;
    // Every field taken from the task passes through fmt::visible before it goes into the table,
    // the cut brief included.
    table += fmt::visible(t.id) + "\t" + fmt::visible(t.status) + "\t" + fmt::visible(t.project) +
             "\t" + fmt::visible(brief) + "\n";
    any = true;
  }
  // The placeholder row appears whenever no review task passed the filter, also under --all.
  if (!any) table += "(no pending reviews)\n";
  return PrintTable(app, table);
}

// Prints the brief with its line breaks kept, then the task's context refs as the change under
// review, or a note when it has none.
Status Show(App& app, Args whole) {
  const std::vector<std::string> words = PlainWords(app, "review show", whole);
  const Args args = words;
  if (args.empty()) return fail(Errc::bad_input, "usage: ludra review show <task-id>");
  auto task = FindReviewTask(app, args[0]);
  if (!task) return fail(task.error());
  app.out << "Review task " << fmt::visible(task->id) << "  [" << fmt::visible(task->status)
          << "]\nProject: " << fmt::visible(task->project) << "\n\n"
          << fmt::visible(task->brief, fmt::Lines::keep) << "\n";
  if (task->context_refs.empty()) {
    app.out << "\n(no change attached to this review task)\n";
    return {};
  }
  std::string change;
  // The refs are joined by single newlines and handed to fmt::visible as one block with lines
  // kept, so a multi-line change keeps its layout.
  for (size_t i = 0; i < task->context_refs.size(); ++i) {
    if (i > 0) change += "\n";
    change += task->context_refs[i];
  }
  app.out << "\n--- change under review ---\n" << fmt::visible(change, fmt::Lines::keep) << "\n";
  return {};
}

// Claims the task under the kReviewer name instead of a worker id; only a 204 answer counts as
// claimed.
Status Claim(App& app, Args whole) {
  const std::vector<std::string> words = PlainWords(app, "review claim", whole);
  const Args args = words;
  if (args.empty()) return fail(Errc::bad_input, "usage: ludra review claim <task-id>");
  auto task = FindReviewTask(app, args[0]);
  if (!task) return fail(task.error());
  auto st = app.client.DoJSON(app.stop, "POST", "/tasks/" + PathSegment(task->id) + "/claim",
                              records::ClaimBody{kReviewer}, nullptr, 204);
  if (!st) return st;
  app.out << "claimed " << fmt::visible(task->id) << "\n";
  return {};
}

// Unlike Reject, this does not call Complete: the approve verdict goes only to the task's review
// route.
Status Approve(App& app, Args whole) {
  const std::vector<std::string> words = PlainWords(app, "review approve", whole);
  const Args args = words;
  if (args.empty()) return fail(Errc::bad_input, "usage: ludra review approve <task-id>");
  auto task = FindReviewTask(app, args[0]);
  if (!task) return fail(task.error());
  auto st = app.client.DoJSON(app.stop, "POST", "/tasks/" + PathSegment(task->id) + "/review",
                              records::VerdictBody{"approve"}, nullptr, 204);
  if (!st) return st;
  app.out << "approved " << fmt::visible(task->id) << "\n";
  return {};
}

// Takes the raw args without PlainWords, so every word after the id becomes part of the reason,
// even one that begins with a dash.
Status Reject(App& app, Args args) {
  if (args.size() < 2)
    return fail(Errc::bad_input, "usage: ludra review reject <task-id> <reason>");
  std::string joined = args[1];
  // Joins the reason words with single spaces; e.g. args {"ab1", "too", "slow"} give "too slow".
  for (const std::string& word : args.subspan(2)) joined += " " + word;
  std::string reason(text::trim_space(joined));
  // A reason of blanks only, such as a quoted "  ", falls back to this default so the verdict
  // never reads just "reject: ".
  if (reason.empty()) reason = "changes requested";
  // Usage and reason are settled before the lookup, so bad usage fails without contacting the
  // coordinator.
  auto task = FindReviewTask(app, args[0]);
  if (!task) return fail(task.error());
  // The stored result is "reject: " plus the reason, e.g. "reject: too slow".
  if (auto st = Complete(app, task->id, "reject: " + reason); !st) return st;
  app.out << "rejected " << fmt::visible(task->id) << ": " << reason << "\n";
  return {};
}

// RunReview searches this table in order; each handler receives the args that follow the
// subcommand word.
constexpr Subcommand kSubs[] = {
    {"list", List}, {"show", Show}, {"claim", Claim}, {"approve", Approve}, {"reject", Reject},
};

}  // namespace

// The first word must equal a subcommand exactly, case included; anything else, or no word at all,
// is bad_input with the usage.
Status RunReview(App& app, Args args) {
  if (args.empty()) {
    return fail(Errc::bad_input, "usage: ludra review <list|show|claim|approve|reject> ...");
  }
  for (const Subcommand& sub : kSubs) {
    if (args[0] == sub.word) return sub.run(app, args.subspan(1));
  }
  return fail(Errc::bad_input, "unknown review subcommand " + fmt::quote(args[0]) +
                                   " (want list|show|claim|approve|reject)");
}

}  // namespace ludra::cli
