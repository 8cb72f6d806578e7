#include "coord/tracker_sync.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/fmt.h"
#include "base/log.h"
#include "records/pipeline.h"
#include "records/task.h"

namespace ludra::coord {

namespace {

const log::Logger& Logger() {
  static const log::Logger logger("tracker sync: ");
  return logger;
}

// What a task status tells the item: the comment, and the status to move it to ("" for none).
struct Report {
  std::string_view comment;
  std::string status;
};

std::optional<Report> ReportFor(std::string_view task_status, const tracker::Config& cfg) {
  if (task_status == records::kTaskBlocked || task_status == records::kTaskClaimed) {
    return Report{kTrackerStartComment,
                  cfg.status_start.empty() ? "In Progress" : cfg.status_start};
  }
  if (task_status == records::kTaskDone) {
    return Report{kTrackerDoneComment, cfg.status_done.empty() ? "Done" : cfg.status_done};
  }
  if (task_status == records::kTaskFailed) return Report{kTrackerFailedComment, ""};
  return std::nullopt;
}

}  // namespace

std::string BriefOf(const tracker::Item& item, size_t max_bytes) {
  std::string brief = "[" + item.id + "] " + item.title;
  if (brief.size() <= max_bytes) return brief;
  std::string note =
      "\n\n[brief cut: the tracker item's text was " + std::to_string(brief.size()) + " bytes]";
  // A bound smaller than its own note keeps the note alone.
  size_t keep = max_bytes > note.size() ? max_bytes - note.size() : 0;
  return fmt::cut_bytes(brief, keep, "") + note;
}

// One project's share of a pass. Its tracker calls run with a token that both the loop's stop and
// the end of the turn's time stop; once that time is spent the project makes no more calls in
// this pass.
class TrackerSync::Turn {
 public:
  Turn(std::stop_token loop, SteadyDuration budget,
       const std::function<bool(std::stop_token, SteadyTime)>& wait)
      : loop_(std::move(loop)), left_(budget), wait_(wait) {}

  bool Spent() const { return spent_; }

  template <class Call>
  auto Run(Call&& call) {
    std::stop_source cut;
    std::stop_callback forward(loop_, [&cut] { cut.request_stop(); });
    const SteadyTime start = std::chrono::steady_clock::now();
    const SteadyTime deadline = start + left_;
    std::atomic<bool> ran_out{false};
    std::optional<decltype(call(cut.get_token()))> result;
    {
      std::jthread watch([&](std::stop_token done) {
        bool passed = wait_ ? wait_(done, deadline) : sleep_until(done, deadline);
        if (passed && !done.stop_requested()) {
          ran_out = true;
          cut.request_stop();
        }
      });
      result.emplace(call(cut.get_token()));
    }  // the watch is stopped and joined
    left_ -= std::chrono::steady_clock::now() - start;
    if (ran_out || left_ <= SteadyDuration::zero()) spent_ = true;
    return std::move(*result);
  }

 private:
  std::stop_token loop_;
  SteadyDuration left_;
  const std::function<bool(std::stop_token, SteadyTime)>& wait_;
  bool spent_ = false;
};

tracker::Config TrackerConfigOf(const records::TrackerConfig& s) {
  return tracker::Config{s.provider, s.base_url, s.email,        s.token,
                         s.query,    s.label,    s.status_start, s.status_done};
}

void TrackerSync::Run(std::stop_token stop, SteadyDuration interval) {
  if (interval <= SteadyDuration::zero()) return;
  run_every(
      stop, interval, [this, stop] { return Tick(stop); },
      [](const Error& e) { Logger().line(e.message); });
}

Status TrackerSync::Tick(std::stop_token stop) {
  auto settings = st_.AllTrackerConfigs();
  if (!settings) return std::unexpected(settings.error());
  std::vector<tracker::Config> configs;
  std::vector<Turn> turns;
  for (const records::TrackerConfig& setting : *settings) {
    if (stop.stop_requested()) return {};
    configs.push_back(TrackerConfigOf(setting));
    turns.emplace_back(stop, options_.turn_budget, budget_wait_);
    Inbound(turns.back(), setting, configs.back());
  }
  // Reports go out one item per project in turn, at most a page of them per project and pass, so
  // that one project's many items, or its slow tracker, hold up no other project's by more than
  // one item's calls, and by no more than its turn's time in all.
  std::vector<std::vector<Due>> due;
  for (size_t i = 0; i < settings->size(); ++i)
    due.push_back(ReportsDue((*settings)[i], configs[i]));
  std::vector<size_t> told(due.size(), 0);
  for (size_t turn = 0; turn < kMaxReportsPerPass; ++turn) {
    bool any = false;
    for (size_t i = 0; i < due.size(); ++i) {
      if (turn >= due[i].size() || turns[i].Spent()) continue;
      if (stop.stop_requested()) return {};
      any = true;
      if (Tell(turns[i], (*settings)[i], configs[i], due[i][turn])) ++told[i];
    }
    if (!any) break;
  }
  for (size_t i = 0; i < due.size(); ++i) {
    if (!turns[i].Spent()) continue;
    Logger().line("project " + fmt::quote(log::bounded((*settings)[i].project)) + " (" +
                  log::bounded((*settings)[i].provider) + "): its turn's " +
                  duration::format(options_.turn_budget) + " ran out; " +
                  std::to_string(due[i].size() - told[i]) + " report(s) wait for the next pass");
  }
  return {};
}

void TrackerSync::Inbound(Turn& turn, const records::TrackerConfig& setting,
                          const tracker::Config& cfg) {
  // Names, ids and failure texts come from settings and trackers: every line bounds them.
  const std::string project = log::bounded(setting.project);
  const std::string provider = log::bounded(setting.provider);
  auto items = turn.Run([&](std::stop_token stop) { return tracker::Search(stop, cfg); });
  if (!items) {
    Logger().line("search " + fmt::quote(project) + " (" + provider +
                  "): " + log::bounded(items.error().message));
    return;
  }
  size_t without_id = 0, unusable = 0, imported = 0, waiting = 0;
  for (const tracker::Item& item : *items) {
    // An item without an id could never be told apart from another, nor commented on.
    if (item.id.empty()) {
      ++without_id;
      continue;
    }
    if (!tracker::UsableID(item.id)) {
      ++unusable;
      continue;
    }
    auto linked = st_.ItemLinkExists(setting.project, setting.provider, item.id);
    if (!linked || *linked) continue;
    if (imported == tracker::kMaxNewItemsPerPass) {
      ++waiting;
      continue;
    }
    ++imported;
    const std::string id = log::bounded(item.id);
    records::Task task;
    task.brief = BriefOf(item, options_.brief_max_bytes);
    task.type = "coding";
    task.pipeline = std::string(records::kExecuteReview);
    task.project = setting.project;
    // One transaction: an item whose link cannot be written has no task, and the next pass
    // imports it once.
    auto task_id =
        st_.CreateLinkedTask(setting.project, setting.provider, item.id, std::move(task));
    if (!task_id) {
      Logger().line("create task for " + id + ": " + log::bounded(task_id.error().message));
      continue;
    }
    Logger().line(provider + " item " + id + " -> task " + *task_id);
  }
  if (without_id > 0) {
    Logger().line("search " + fmt::quote(project) + " (" + provider + "): skipped " +
                  std::to_string(without_id) + " item(s) without an id");
  }
  if (unusable > 0) {
    Logger().line("search " + fmt::quote(project) + " (" + provider + "): skipped " +
                  std::to_string(unusable) + " item(s) whose id cannot name them");
  }
  if (waiting > 0) {
    Logger().line("search " + fmt::quote(project) + " (" + provider +
                  "): " + std::to_string(waiting) + " more new item(s) wait for a later pass");
  }
}

std::vector<TrackerSync::Due> TrackerSync::ReportsDue(const records::TrackerConfig& setting,
                                                      const tracker::Config& cfg) {
  std::vector<Due> due;
  auto links = st_.ListItemLinks(setting.project);
  if (!links) {
    Logger().line("links " + fmt::quote(log::bounded(setting.project)) + ": " +
                  log::bounded(links.error().message));
    return due;
  }
  for (const records::ItemLink& link : *links) {
    if (due.size() == kMaxReportsPerPass) break;
    // A link made under another provider names an item of a tracker this setting no longer
    // reaches; one without a usable item id (left by an earlier version) names no item at all.
    if (link.provider != setting.provider || !tracker::UsableID(link.item_id)) continue;
    auto task = st_.GetTask(link.task);
    if (!task || task->status == link.last_status) continue;
    auto report = ReportFor(task->status, cfg);
    if (!report) continue;
    due.push_back(Due{link.item_id, task->status, std::string(report->comment), report->status,
                      link.commented_status == task->status});
  }
  return due;
}

bool TrackerSync::Tell(Turn& turn, const records::TrackerConfig& setting,
                       const tracker::Config& cfg, const Due& d) {
  const std::string id = log::bounded(d.item_id);
  if (!d.commented) {
    if (auto st = turn.Run([&](std::stop_token stop) {
          return tracker::AddComment(stop, cfg, d.item_id, d.comment);
        });
        !st) {
      Logger().line("comment " + id + ": " + log::bounded(st.error().message));
      return false;  // told again on a later pass
    }
    // Recorded before the move, so that a move that waits for a later pass does not post the
    // comment twice.
    if (!d.status.empty()) {
      if (auto st =
              st_.SetItemLinkCommented(setting.project, setting.provider, d.item_id, d.task_status);
          !st) {
        Logger().line("set link comment " + id + ": " + log::bounded(st.error().message));
      }
    }
  }
  if (!d.status.empty()) {
    const std::string move = "set status " + id + " -> " + fmt::quote(log::bounded(d.status));
    // A move the turn's time skipped or cut stays due: only a move that went, or that the tracker
    // refused, is recorded as told.
    if (turn.Spent()) {
      Logger().line(move + ": the project's turn ran out");
      return false;
    }
    if (auto st = turn.Run([&](std::stop_token stop) {
          return tracker::SetStatus(stop, cfg, d.item_id, d.status);
        });
        !st) {
      if (turn.Spent()) {
        Logger().line(move + ": the project's turn ran out");
        return false;
      }
      Logger().line(move + ": " + log::bounded(st.error().message));
    }
  }
  if (auto st = st_.SetItemLinkStatus(setting.project, setting.provider, d.item_id, d.task_status);
      !st) {
    Logger().line("set link status " + id + ": " + log::bounded(st.error().message));
  }
  return true;
}

}  // namespace ludra::coord
