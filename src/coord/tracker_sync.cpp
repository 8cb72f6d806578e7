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
  auto items = tracker::Search(stop, cfg);
  if (!items) {
    Logger().line("search " + fmt::quote(setting.project) + " (" + setting.provider +
                  "): " + items.error().message);
    return;
  }
  for (const tracker::Item& item : *items) {
    auto linked = st_.ItemLinkExists(setting.project, setting.provider, item.id);
    if (!linked || *linked) continue;
    records::Task task;
    task.brief = "[" + item.id + "] " + item.title;
    task.type = "coding";
    task.pipeline = std::string(records::kExecuteReview);
    task.project = setting.project;
    auto id = st_.CreateTask(std::move(task));
    if (!id) {
      Logger().line("create task for " + item.id + ": " + id.error().message);
      continue;
    }
    if (auto st = st_.LinkItem(setting.project, setting.provider, item.id, *id); !st) {
      Logger().line("link " + item.id + ": " + st.error().message);
      continue;
    }
    Logger().line(setting.provider + " item " + item.id + " -> task " + *id);
  }
}

void TrackerSync::Outbound(std::stop_token stop, const records::TrackerConfig& setting,
                           const tracker::Config& cfg) {
  auto links = st_.ListItemLinks(setting.project);
  if (!links) {
    Logger().line("links " + fmt::quote(setting.project) + ": " + links.error().message);
    return;
  }
  for (const records::ItemLink& link : *links) {
    // A link made under another provider names an item of a tracker this setting no longer
    // reaches.
    if (link.provider != setting.provider) continue;
    auto task = st_.GetTask(link.task);
    if (!task || task->status == link.last_status) continue;
    auto report = ReportFor(task->status, cfg);
    if (!report) continue;
    if (auto st = tracker::AddComment(stop, cfg, link.item_id, report->comment); !st) {
      Logger().line("comment " + link.item_id + ": " + st.error().message);
      continue;  // told again on the next pass
    }
    if (!report->status.empty()) {
      if (auto st = tracker::SetStatus(stop, cfg, link.item_id, report->status); !st) {
        Logger().line("set status " + link.item_id + " -> " + fmt::quote(report->status) + ": " +
                      st.error().message);
      }
    }
    if (auto st =
            st_.SetItemLinkStatus(setting.project, setting.provider, link.item_id, task->status);
        !st) {
      Logger().line("set link status " + link.item_id + ": " + st.error().message);
    }
  }
}

}  // namespace ludra::coord
