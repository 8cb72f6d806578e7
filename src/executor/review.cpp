/*
 * Builds and reads the runner's execution summary, and prepares a model review of a branch.
 * ExecResultText writes a line of key=value words followed by the diff stat. parseExecResult reads
 * branch and passed back from that line and gathers the later "left out of the commit" lines.
 * ReviewDiff checks both ref names and the repository's git configuration, fetches both branches
 * into fixed refs when the pin has an origin, and returns the stat and diff of their merge-base
 * range. CutDiff and ReviewPrompt turn these into the reviewer's prompt, and reviewVerdict reduces
 * the model's reply to "approve" or "reject: reason".
 */
#include "executor/review.h"

#include <utility>

#include "base/proc.h"
#include "base/text.h"
#include "executor/git_guard.h"
#include "executor/workspace.h"

namespace ludra::executor {

// The blank line ends the key=value line, because parseExecResult reads fields only from the text
// before the first newline.
std::string ExecResultText(std::string_view branch, bool committed, bool passed,
                           std::string_view diff_stat) {
  std::string s = "branch=";
  s += branch;
  s += committed ? " committed=true" : " committed=false";
  s += passed ? " passed=true" : " passed=false";
  s += "\n\n";
  s += diff_stat;
  return s;
}

// Only branch and passed are read; words without '=' and unknown keys are skipped, and text with
// no newline is taken whole as the field line.
ExecResult parseExecResult(std::string_view text) {
  ExecResult r;
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    for (std::string_view rest = text.substr(nl + 1); !rest.empty();) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (!line.starts_with("left out of the commit")) continue;
      // The +1 counts the newline that would join this line to those kept. Once a line no longer
      // fits, one ellipsis stands for it and every later line.
      if (r.left_out.size() + line.size() + 1 > kMaxLeftOutShown) {
        r.left_out += r.left_out.empty() ? "" : "\n";
        r.left_out += "\u2026";
        break;
      }
      r.left_out += r.left_out.empty() ? "" : "\n";
      r.left_out += line;
    }
    text = text.substr(0, nl);
  }
  for (const std::string& word : text::fields(text)) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(word.data(), eq);
    std::string_view value(word.data() + eq + 1, word.size() - eq - 1);
    if (key == "branch") {
      r.branch = std::string(value);
    } else if (key == "passed") {
      r.passed = value == "true";
    }
  }
  return r;
}

ReviewDiffResult ReviewDiff(std::stop_token stop, const RepoPin& pin, const std::string& base,
                            const std::string& branch) {
  ReviewDiffResult r;
  for (const std::string* ref : {&base, &branch}) {
    if (auto st = CheckRefName(*ref); !st) {
      r.error = st.error();
      return r;
    }
  }
  // This check runs before any git call here, so configuration that names commands or differs from
  // the pin stops the review before fetch or diff can run.
  if (auto st = CheckGitConfig(stop, pin.repo, pin); !st) {
    r.error = st.error();
    return r;
  }
  std::string from = base;
  std::string to = branch;
  if (pin.has_origin()) {
    from = std::string(kBaseRef);
    to = std::string(kReviewRef);
    // Errors are ignored because a ref that does not exist yet cannot be deleted. --no-deref
    // removes a symbolic ref itself, not the ref it points to.
    for (const std::string& ref : {from, to}) {
      (void)git(stop, pin.repo, {"update-ref", "--no-deref", "-d", ref});
    }
    // The leading + forces each update, so the fixed refs take the branches' current tips even
    // after history was rewritten.
    CmdResult fetch = git(stop, pin.repo,
                          {"fetch", "--no-tags", "--no-write-fetch-head", "--", pin.fetch_url,
                           "+refs/heads/" + base + ":" + from, "+refs/heads/" + branch + ":" + to});
    if (!fetch.ok()) {
      r.error = wrap("fetch origin/" + base + " and origin/" + branch, *fetch.error);
      return r;
    }
  }
  // Three dots diff the tip of to against its merge base with from, so commits added to base after
  // the branch left it do not show as changes.
  const std::string range = from + "..." + to;
  // Names whole however long: the list is what tells the model the change has more files than
  // the diff it is shown.
  proc::Options opts;
  opts.dir = pin.repo;
  opts.env = GitEnv();
  opts.stop = stop;
  opts.timeout = GitDeadline();
  opts.output_cap = kMaxReviewStat + 1;
  auto stat = proc::run(
      GitArgv({"diff", "--stat=100000,99000", "--stat-graph-width=40", range, "--"}), opts);
  if (!stat || !stat->success()) {
    // A process that could not run gives its own error. One that exited badly gives its status and
    // its trimmed output.
    r.error = stat ? Error::other(stat->status_text()) : stat.error();
    if (stat) r.output = std::string(text::trim_space(stat->output));
    return r;
  }
  // The list counts as cut if either the runner's cap flag is set or the output runs past
  // kMaxReviewStat.
  r.stat_cut = stat->output_truncated || stat->output.size() > kMaxReviewStat;
  r.stat = std::string(text::trim_space(stat->output));
  // The diff is kept as git printed it, so it is run here rather than through git(), which trims.
  // The trailing "--" makes git read the range as revisions only, never as a path.
  // Only the start reaches the model; one byte more tells CutDiff that there was more.
  opts.stop = std::move(stop);
  opts.output_cap = kMaxReviewDiff + 1;
  auto diff = proc::run(GitArgv({"diff", range, "--"}), opts);
  if (!diff) {
    r.error = diff.error();
    return r;
  }
  if (!diff->success()) {
    r.error = Error::other(diff->status_text());
    r.output = std::string(text::trim_space(diff->output));
    return r;
  }
  r.diff = std::move(diff->output);
  return r;
}

// For example, a diff of kMaxReviewDiff+1 bytes, as ReviewDiff's cap allows, keeps its first
// kMaxReviewDiff bytes plus the note; a diff of exactly kMaxReviewDiff bytes comes back whole.
std::string CutDiff(std::string_view diff) {
  if (diff.size() <= kMaxReviewDiff) return std::string(diff);
  std::string s(diff.substr(0, kMaxReviewDiff));
  s += "\n\u2026 [diff truncated]";
  return s;
}

std::string ReviewPrompt(std::string_view brief, std::string_view stat, std::string_view diff,
                         std::string_view left_out) {
  std::string p =
      "You are a senior code reviewer. Judge whether this change correctly and safely "
      "accomplishes the task below \u2014 and only that. Reject ONLY for a concrete defect visible "
      "in the diff: incorrect or buggy code, a security problem, edits unrelated to the task, or "
      "clearly leftover placeholder logic. You are shown only the diff, not the whole repository, "
      "so do NOT infer problems from missing context. In particular, files in this repository "
      "conventionally begin with a copyright/license header line \u2014 that is expected and "
      "correct; never reject a standard header as 'fabricated', 'wrong', or a bad year. If the "
      "change does what the task asks and the build and tests passed, approve it.\n\nTask: ";
  p += brief;
  p += "\n\nChanged files (every one):\n";
  p += stat;
  if (!left_out.empty()) {
    p += "\n\nLeft out of the commit, so not in the diff (the runner never commits these):\n";
    p += left_out;
  }
  p += "\n\nDiff:\n";
  p += diff;
  p += "\n\nReply with EXACTLY one line: `approve` if it is correct and on-task, ";
  p += "otherwise `reject: <one short concrete reason>`. Output only that line.";
  return p;
}

std::string reviewVerdict(std::string_view reply) {
  std::string_view trimmed = text::trim_space(reply);
  std::string lower = text::to_lower(trimmed);
  // A reply starting with approve counts only if it never mentions reject, so "approve, but reject
  // the tests" goes to the reject path.
  if (lower == "approve" ||
      (lower.starts_with("approve") && lower.find("reject") == std::string::npos)) {
    return "approve";
  }
  // The reason keeps only the reply's first line, in its own case. The prefixes match in lower
  // case only, so "Reject: x" becomes "reject: Reject: x".
  std::string_view reason = trimmed;
  size_t nl = reason.find('\n');
  if (nl != std::string_view::npos) reason = reason.substr(0, nl);
  if (reason.starts_with("reject:")) reason.remove_prefix(7);
  if (reason.starts_with("reject")) reason.remove_prefix(6);
  reason = text::trim_space(reason);
  // An empty reply, or a bare "reject", gets this generic reason.
  if (reason.empty()) return "reject: changes requested";
  return "reject: " + std::string(reason);
}

}  // namespace ludra::executor
