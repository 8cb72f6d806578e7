// One notification pass over 10,000 projects that each have a target and whose every alert is
// already sent: an approved pipeline, a failed run, a pipeline waiting for review and a budget
// past its alert level, all marked. The baseline is the same pass made of the per-item reads
// (targets, each parent, each review task, each project's spend, a key insert per alert).
// Usage: bench_notify [passes] (default 20).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "coord/notify_sync.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using ludra::store::Store;

// Each project gets five tasks, two pipelines, one target, one budget, one ledger row and four
// sent keys, so the store holds 50,000 tasks, 20,000 pipelines and 40,000 keys.
constexpr int kProjects = 10000;

// Writes rows straight into the store's database so that, for every project, each alert a pass
// could raise already has its key in notify_sent.
void fill(Store& store) {
  auto& db = store.DbForTest();
  // All inserts share one transaction, ended by the COMMIT at the end of fill.
  check(db.ExecBatch("BEGIN").has_value(), "begin");
  // The budget key carries this month, and baselinePass builds its own from the clock; both must
  // fall in the same month for its keys to match the ones stored here.
  const std::string month = ludra::coord::monthKey(ludra::store::unixNow());
  const int64_t now = ludra::store::unixNow();
  for (int i = 0; i < kProjects; ++i) {
    // Ids are made distinct by the loop index; for project p7 they are a7 (approved parent), d7
    // (its draft), f7 (failed), r7 (active parent) and v7 (its review task).
    const std::string p = "p" + std::to_string(i);
    const std::string parent = "a" + std::to_string(i), draft = "d" + std::to_string(i),
                      failed = "f" + std::to_string(i), active = "r" + std::to_string(i),
                      review = "v" + std::to_string(i);
    // Inserts one task of project p with the given status and pipeline, stamped created and
    // updated at now.
    auto task = [&](const std::string& id, const std::string& status, const std::string& pipeline) {
      check(
          db.Exec("INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, "
                  "assigned_worker, deps, context_refs, result_ref, created, updated, project) "
                  "VALUES (?, 'brief', 'coding', 2, '[]', ?, ?, '', '[]', '[]', 'boom', ?, ?, ?)",
                  {id, pipeline, status, now, now, p})
              .has_value(),
          "task");
    };
    // The approved pipeline below points at this parent and a done draft, which makes a land
    // alert.
    task(parent, "blocked", "execute-review");
    task(draft, "done", "");
    task(failed, "failed", "");
    // The active pipeline's review task is claimed, not done, so the pipeline waits for review.
    task(active, "blocked", "execute-review");
    task(review, "claimed", "");
    check(db.Exec("INSERT INTO pipelines (parent_task, template, draft_task, status, updated) "
                  "VALUES (?, 'execute-review', ?, 'approved', ?)",
                  {parent, draft, now})
              .has_value(),
          "approved pipeline");
    check(db.Exec("INSERT INTO pipelines (parent_task, template, review_task, status, updated) "
                  "VALUES (?, 'execute-review', ?, 'active', ?)",
                  {active, review, now})
              .has_value(),
          "active pipeline");
    check(db.Exec("INSERT INTO notify_target (project, target, url) VALUES (?, 'webhook', "
                  "'http://127.0.0.1:1/hook')",
                  {p})
              .has_value(),
          "target");
    // A limit of 100 with an alert level of 10 percent; the ledger's cost of 50 is half the limit,
    // past that level.
    check(db.Exec("INSERT INTO budget (project, monthly_limit, alert_pct) VALUES (?, 100, 10)", {p})
              .has_value(),
          "budget");
    // The project's only recorded cost, charged to its failed task.
    check(db.Exec("INSERT INTO ledger (task_id, cost, ts) VALUES (?, 50, ?)", {failed, now})
              .has_value(),
          "ledger");
    // One key per alert kind, in the same forms the baseline builds.
    for (const std::string& key : {"land:" + parent, "fail:" + failed, "review:" + review,
                                   "budget:" + p + ":" + month + ":alert"}) {
      check(db.Exec("INSERT INTO notify_sent (key) VALUES (?)", {key}).has_value(), "key");
    }
  }
  check(db.ExecBatch("COMMIT").has_value(), "commit");
}

// The pass as a list of per-item calls, for comparison.
void baselinePass(Store& st) {
  // Reads every target and counts them per project.
  auto targets = st.AllNotifyTargets();
  check(targets.has_value(), "targets");
  std::map<std::string, int> by_project;
  for (const auto& t : *targets) ++by_project[t.project];
  std::vector<std::string> keys;
  auto approved = st.PipelinesByStatus("approved");
  check(approved.has_value(), "approved");
  for (const auto& p : *approved) {
    // A land key only when the parent task can be read, one read per approved pipeline.
    if (st.GetTask(p.parent_task)) keys.push_back("land:" + p.parent_task);
  }
  auto failed = st.ListTasks(ludra::records::TaskFilter{"failed", "", ""});
  check(failed.has_value(), "failed");
  for (const auto& t : *failed) keys.push_back("fail:" + t.id);
  auto active = st.ActivePipelines();
  check(active.has_value(), "active");
  for (const auto& p : *active) {
    auto r = st.GetTask(p.review_task);
    // A review key needs the review task found and not done, and its parent found: up to two reads
    // per active pipeline.
    if (r && r->status != "done" && st.GetTask(p.parent_task)) keys.push_back("review:" + r->id);
  }
  auto budgets = st.AllBudgets();
  check(budgets.has_value(), "budgets");
  const std::string month = ludra::coord::monthKey(ludra::store::unixNow());
  for (const auto& b : *budgets) {
    // One spend read per budget, so 10,000 separate reads in a pass.
    auto spend = st.SpendForProjectMTD(b.project);
    if (spend && *spend / b.monthly_limit * 100 >= b.alert_pct) {
      keys.push_back("budget:" + b.project + ":" + month + ":alert");
    }
  }
  for (const std::string& k : keys) {
    // MarkNotified answers whether the key was new; false for every key shows fill already
    // recorded each alert.
    auto fresh = st.MarkNotified(k);
    check(fresh.has_value() && !*fresh, "nothing new in the baseline");
  }
}

// Runs pass the given number of times and returns the durations in milliseconds sorted, so index
// size/2 is the median and back() the maximum.
template <class F>
std::vector<double> timed(int passes, F pass) {
  std::vector<double> ms;
  for (int i = 0; i < passes; ++i) {
    auto start = Clock::now();
    pass();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // A count below 1 or not a number (atoi gives 0) becomes 1.
  int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // mkdtemp replaces the trailing XXXXXX in place, writing into the string's own buffer.
  std::string dir = (std::filesystem::temp_directory_path() / "ludra-bench-XXXXXX").string();
  check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
  auto opened = Store::Open(dir + "/bench.db");
  check(opened.has_value(), "open store");
  Store& store = **opened;
  fill(store);

  ludra::coord::NotifySync sync(store);
  auto pass = timed(passes, [&] {
    auto st = sync.Tick();
    check(st.has_value(), "tick: " + (st ? "" : st.error().message));
  });
  // A key never used must come back as new; it shows that marking still records keys after the
  // passes.
  check(store.MarkNotified("probe").value_or(false), "the pass sent nothing and marked nothing");
  // The baseline reads every project's spend with a scan of its own: one pass is enough to see.
  auto base = timed(1, [&] { baselinePass(store); });

  std::printf("notify pass: %d projects with a target each, every alert already sent\n", kProjects);
  // With 20 passes the median is the entry at index 10, the upper of the two middle values.
  std::printf("  pass: median %.2f ms, max %.2f ms over %d passes (target < 100 ms)\n",
              pass[pass.size() / 2], pass.back(), passes);
  std::printf("  baseline, per-item reads: median %.2f ms, max %.2f ms over %zu passes\n",
              base[base.size() / 2], base.back(), base.size());
  (void)store.Close();
  // Deletes the temporary folder and the database inside it.
  std::filesystem::remove_all(dir);
  return 0;
}
