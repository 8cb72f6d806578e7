// The texts between an execute stage and its review, and the review's diff: the execute result
// line a runner writes and the review reads back, the diff of the change against its base, the
// prompt that asks a model to judge it, and the verdict made of the model's reply.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::executor {

// The part of a diff a reviewing model is shown.
inline constexpr size_t kMaxReviewDiff = 16384;

// The most of the list of changed files a review reads; a longer list counts as cut, like a diff
// over kMaxReviewDiff.
inline constexpr size_t kMaxReviewStat = 65536;

// The verdict on a change whose diff (or list of files) a model would see only in part: what lies
// past the cut may be anything, so no model is asked and the change is not approved.
inline constexpr std::string_view kCutDiffVerdict =
    "reject: the diff is larger than the 16 KiB a model review is shown, so it was not approved "
    "unseen; split the change or have a person review it";

struct RepoPin;

// "branch=%s committed=%v passed=%v\n\n%s": the first line is what the coordinator reads; the
// diff stat below it is for people.
std::string ExecResultText(std::string_view branch, bool committed, bool passed,
                           std::string_view diff_stat);

struct ExecResult {
  std::string branch;  // empty when the line names none
  bool passed = false;
  // The lines below that start "left out of the commit", at most kMaxLeftOutShown bytes of them:
  // what the review is told its diff does not hold.
  std::string left_out;
};

// The most of the left-out lines a review is shown.
inline constexpr size_t kMaxLeftOutShown = 4096;

// Reads the first line of an execute result only, as the coordinator does: words separated by
// white space, "key=value" split at the first "=", a later word overriding an earlier one, and
// passed only for the exact value "true". The diff stat below that line holds file names the
// model chose, so nothing there may steer the review; only the lines naming what was left out
// are taken, as text for the reviewing model.
ExecResult parseExecResult(std::string_view text);

// The diff of the change on branch against base as origin holds both, when the repository had an
// "origin" remote (both fetched from its pinned address into refs of the runner's own, so no ref
// a later task moved decides what is judged), else of the local branch against the local base.
// The three-dot form diffs from the merge base, so commits that reached the base after the fork
// never show up as part of the change. Both names must pass CheckRefName, and the configuration
// CheckGitConfig.
struct ReviewDiffResult {
  std::string stat;       // every changed file ("git diff --stat", names whole), trimmed
  bool stat_cut = false;  // the list was longer than kMaxReviewStat
  std::string diff;       // the diff as git printed it, at most kMaxReviewDiff + 1 bytes of it
  std::string output;     // on failure: the failing command's output, trimmed
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  // Whether a model would see only part of the change.
  bool cut() const { return stat_cut || diff.size() > kMaxReviewDiff; }
};
[[nodiscard]] ReviewDiffResult ReviewDiff(std::stop_token stop, const RepoPin& pin,
                                          const std::string& base, const std::string& branch);

// The first kMaxReviewDiff bytes followed by "\n… [diff truncated]" when longer.
std::string CutDiff(std::string_view diff);

// The prompt that asks for a verdict on a diff made for the task brief; stat, the list of every
// changed file, comes before the diff, and left_out (ExecResult), when not empty, after the list.
std::string ReviewPrompt(std::string_view brief, std::string_view stat, std::string_view diff,
                         std::string_view left_out = {});

// The verdict of a model's reply: exactly "approve", or "reject: " and a one-line reason.
std::string reviewVerdict(std::string_view reply);

}  // namespace ludra::executor
