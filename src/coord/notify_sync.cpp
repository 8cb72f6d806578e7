#include "coord/notify_sync.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "base/duration.h"
#include "base/fmt.h"
#include "base/log.h"
#include "notify/notify.h"

namespace ludra::coord {

namespace {

const log::Logger& Logger() {
  static const log::Logger logger("notify sync: ");
  return logger;
}

struct Alert {
  std::string key;
  notify::Event event;
};

std::string Printf(const char* format, double a, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// The failure reason as an alert shows it: its first line whole, or a single line cut at 160
// bytes.
std::string Excerpt(const std::string& reason) {
  size_t nl = reason.find('\n');
  if (nl != std::string::npos) return reason.substr(0, nl);
  return fmt::cut_bytes_raw(reason, 160, "…");
}

int64_t MonthStart(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return static_cast<int64_t>(timegm(&tm));
}

Alert BudgetAlert(const store::BudgetAlertState& b, const std::string& month, double pct) {
  std::string key = "budget:" + b.project + ":" + month;
  if (pct >= 100) {
    std::string body = Printf("Frontier spend this month is $%.2f of the $%.2f budget (%.0f%%).",
                              b.spend, b.monthly_limit, pct);
    if (b.hard_stop) {
      body += " New frontier-cost work is being HELD until next month or a raised limit.";
    }
    return {key + ":over",
            {"budget-alert", "Monthly budget reached", body, b.project, "", "error"}};
  }
  return {
      key + ":alert",
      {"budget-alert", Printf("Budget %.0f%% used", pct),
       Printf("Frontier spend this month is $%.2f of the $%.2f budget.", b.spend, b.monthly_limit),
       b.project, "", "warn"}};
}

// Marks the alert, then sends it to each of its project's targets; an alert marked already is
// not sent again.
void SendAlert(store::Store& st, std::stop_token stop, const Alert& a,
               const std::vector<const records::NotifyTarget*>& targets) {
  auto newly = st.MarkNotified(a.key);
  if (!newly) {
    Logger().line("mark " + log::bounded(a.key) + ": " + log::bounded(newly.error().message));
    return;
  }
  if (!*newly) return;
  for (const records::NotifyTarget* t : targets) {
    notify::Config cfg{t->target, t->url, t->token, t->channel, t->recipients, t->min_severity};
    // Send's texts never hold a target's address beyond scheme and host, nor its token.
    if (auto sent = notify::Send(stop, cfg, a.event); !sent) {
      // Project names and a target's answer come from outside.
      Logger().line("send " + log::bounded(t->project) + "/" + t->target + ": " +
                    log::bounded(sent.error().message));
    }
  }
}

}  // namespace

std::string monthKey(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

NotifySync::NotifySync(store::Store& st, const Clock& clock, NotifySyncOptions options)
    : st_(st), clock_(clock), options_(options) {}

void NotifySync::Run(std::stop_token stop, SteadyDuration interval) {
  if (interval <= SteadyDuration::zero()) return;
  run_every(
      stop, interval, [this, stop] { return Tick(stop); },
      [](const Error& e) { Logger().line(e.message); });
}

Status NotifySync::Tick(std::stop_token stop) {
  // Each read covers only projects with a target and leaves out marked keys, so a pass with
  // nothing new reads four short results and writes nothing.
  std::vector<Alert> alerts;
  auto land = st_.UnsentLandWaiting();
  if (!land) return fail(land.error());
  for (const store::AlertTask& t : *land) {
    alerts.push_back({"land:" + t.id,
                      {"land-waiting", "A change is approved and waiting to land",
                       fmt::quote(t.brief) + " passed review. Run `ludra land " +
                           t.id.substr(0, 8) + "` to merge it.",
                       t.project, "", "warn"}});
  }
  auto failed = st_.UnsentRunFailed();
  if (!failed) return fail(failed.error());
  for (const store::AlertTask& t : *failed) {
    alerts.push_back(
        {"fail:" + t.id,
         {"run-failed", "A run failed", fmt::quote(t.brief) + " failed: " + Excerpt(t.result_ref),
          t.project, "", "error"}});
  }
  auto review = st_.UnsentReviewNeeded();
  if (!review) return fail(review.error());
  for (const store::AlertTask& t : *review) {
    alerts.push_back({"review:" + t.id,
                      {"review-needed", "A change is ready for review",
                       fmt::quote(t.brief) + " has a draft awaiting review (`ludra review`).",
                       t.project, "", "info"}});
  }
  const int64_t now = clock_.now();
  const std::string month = monthKey(now);
  auto budgets = st_.UnsentBudgetAlerts(MonthStart(now), month);
  if (!budgets) return fail(budgets.error());
  for (const store::BudgetAlertState& b : *budgets) {
    alerts.push_back(BudgetAlert(b, month, b.spend / b.monthly_limit * 100));
  }
  if (alerts.empty()) return {};

  auto targets = st_.AllNotifyTargets();
  if (!targets) return fail(targets.error());
  std::map<std::string, std::vector<const records::NotifyTarget*>, std::less<>> by_project;
  for (const records::NotifyTarget& t : *targets) by_project[t.project].push_back(&t);

  // Each project's alerts, projects in the order their first alert was read. A project whose
  // targets went away since the reads keeps its alerts unmarked for later.
  struct Share {
    const std::string* project;
    const std::vector<const records::NotifyTarget*>* targets;
    std::vector<const Alert*> alerts = {};
    size_t handled = 0;
    SteadyDuration used{};
  };
  std::vector<Share> shares;
  std::map<std::string_view, size_t, std::less<>> share_of;
  for (const Alert& a : alerts) {
    auto found = by_project.find(a.event.project);
    if (found == by_project.end()) continue;
    auto [at, added] = share_of.try_emplace(found->first, shares.size());
    if (added) shares.push_back(Share{.project = &found->first, .targets = &found->second});
    shares[at->second].alerts.push_back(&a);
  }
  // One alert of each project in turn, so that a target that is slow or never answers holds up
  // another project's alerts by one of its sends at most.
  for (bool any = true; any;) {
    any = false;
    for (Share& share : shares) {
      if (share.handled == share.alerts.size() || share.used >= options_.turn_budget) continue;
      if (stop.stop_requested()) return {};
      any = true;
      const SteadyTime start = std::chrono::steady_clock::now();
      SendAlert(st_, stop, *share.alerts[share.handled++], *share.targets);
      share.used += std::chrono::steady_clock::now() - start;
    }
  }
  for (const Share& share : shares) {
    if (share.handled == share.alerts.size()) continue;
    Logger().line("project " + fmt::quote(log::bounded(*share.project)) + ": its turn's " +
                  duration::format(options_.turn_budget) + " ran out; " +
                  std::to_string(share.alerts.size() - share.handled) +
                  " alert(s) wait for the next pass");
  }
  return {};
}

}  // namespace ludra::coord
