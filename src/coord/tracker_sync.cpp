#include "coord/tracker_sync.h"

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
  for (const records::TrackerConfig& setting : *settings) {
    if (stop.stop_requested()) break;
    tracker::Config cfg = TrackerConfigOf(setting);
    Inbound(stop, setting, cfg);
    Outbound(stop, setting, cfg);
  }
  return {};
}

void TrackerSync::Inbound(std::stop_token stop, const records::TrackerConfig& setting,
                          const tracker::Config& cfg) {
  // Names, ids and failure texts come from settings and trackers: every line bounds them.
  const std::string project = log::bounded(setting.project);
  const std::string provider = log::bounded(setting.provider);
  auto items = tracker::Search(stop, cfg);
  if (!items) {
    Logger().line("search " + fmt::quote(project) + " (" + provider +
                  "): " + log::bounded(items.error().message));
    return;
  }
  size_t without_id = 0;
  for (const tracker::Item& item : *items) {
    // An item without an id could never be told apart from another, nor commented on.
    if (item.id.empty()) {
      ++without_id;
      continue;
    }
    auto linked = st_.ItemLinkExists(setting.project, setting.provider, item.id);
    if (!linked || *linked) continue;
    const std::string id = log::bounded(item.id);
    records::Task task;
    task.brief = "[" + item.id + "] " + item.title;
    task.type = "coding";
    task.pipeline = std::string(records::kExecuteReview);
    task.project = setting.project;
    auto task_id = st_.CreateTask(std::move(task));
    if (!task_id) {
      Logger().line("create task for " + id + ": " + log::bounded(task_id.error().message));
      continue;
    }
    if (auto st = st_.LinkItem(setting.project, setting.provider, item.id, *task_id); !st) {
      Logger().line("link " + id + ": " + log::bounded(st.error().message));
      continue;
    }
    Logger().line(provider + " item " + id + " -> task " + *task_id);
  }
  if (without_id > 0) {
    Logger().line("search " + fmt::quote(project) + " (" + provider + "): skipped " +
                  std::to_string(without_id) + " item(s) without an id");
  }
}

void TrackerSync::Outbound(std::stop_token stop, const records::TrackerConfig& setting,
                           const tracker::Config& cfg) {
  auto links = st_.ListItemLinks(setting.project);
  if (!links) {
    Logger().line("links " + fmt::quote(log::bounded(setting.project)) + ": " +
                  log::bounded(links.error().message));
    return;
  }
  for (const records::ItemLink& link : *links) {
    // A link made under another provider names an item of a tracker this setting no longer
    // reaches; one without an item id names no item at all.
    if (link.provider != setting.provider || link.item_id.empty()) continue;
    auto task = st_.GetTask(link.task);
    if (!task || task->status == link.last_status) continue;
    auto report = ReportFor(task->status, cfg);
    if (!report) continue;
    const std::string id = log::bounded(link.item_id);
    if (auto st = tracker::AddComment(stop, cfg, link.item_id, report->comment); !st) {
      Logger().line("comment " + id + ": " + log::bounded(st.error().message));
      continue;  // told again on the next pass
    }
    if (!report->status.empty()) {
      if (auto st = tracker::SetStatus(stop, cfg, link.item_id, report->status); !st) {
        Logger().line("set status " + id + " -> " + fmt::quote(log::bounded(report->status)) +
                      ": " + log::bounded(st.error().message));
      }
    }
    if (auto st =
            st_.SetItemLinkStatus(setting.project, setting.provider, link.item_id, task->status);
        !st) {
      Logger().line("set link status " + id + ": " + log::bounded(st.error().message));
    }
  }
}

}  // namespace ludra::coord
