// One reactor tick over a busy board: 1,000 active pipelines of all four templates at various
// stages, 50,000 finished tasks and 5,000 finished pipelines beside them. Prints the duration of
// the first tick (which starts the queued parents) and of steady ticks that find nothing to do.
// Usage: bench_reactor [ticks] (default 20 steady ticks).
#include "coord/reactor.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "bench_util.h"
#include "store/store.h"

namespace {

using ludra::store::Db;
using ludra::store::genID;
using ludra::store::Store;
using Clock = std::chrono::steady_clock;

// Four templates of 250 each make the 1,000 active pipelines.
constexpr int kActivePerTemplate = 250;  // four templates: 1,000 active pipelines
constexpr int kParts = 5;                // subtasks or parts of each plan
constexpr int kFinishedTasks = 50000;
constexpr int kFinishedPipelines = 5000;
// These parents name the execute-review pipeline but have no pipeline row; main requires the first
// tick to give each one an active pipeline.
constexpr int kQueuedParents = 50;  // started by the first tick

// Inserts tasks and pipelines straight into the database; created_ gives each task its own
// increasing stamp, used for both created and updated.
class Filler {
 public:
  explicit Filler(Db& db) : db_(db) {}

  // Returns the new task's id; deps is a JSON list of ids and result becomes result_ref, while
  // context_refs is always ["r1"] and the project always default.
  std::string task(const std::string& status, const std::string& type,
                   const std::string& pipeline = "", const std::string& deps = "[]",
                   const std::string& result = "") {
    std::string id = genID();
    // Incremented before use, so the first task is stamped 1001.
    ++created_;
    auto r = db_.Exec(
        "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, "
        "assigned_worker, deps, context_refs, result_ref, created, updated, project) "
        "VALUES (?, 'bench work', ?, 2, '[]', ?, ?, '', ?, '[\"r1\"]', ?, ?, ?, 'default')",
        {id, type, pipeline, status, deps, result, created_, created_});
    check(r.has_value(), "insert task: " + (r ? "" : r.error().message));
    return id;
  }

  // Writes attempts, review_stage, continuations and updated as 0; subtasks become a JSON array,
  // e.g. {x, y} gives ["x","y"].
  void pipeline(const std::string& parent, const std::string& tmpl, const std::string& status,
                const std::string& draft, const std::string& review,
                const std::vector<std::string>& subtasks = {}) {
    std::string list = "[";
    for (size_t i = 0; i < subtasks.size(); ++i) list += (i ? ",\"" : "\"") + subtasks[i] + "\"";
    list += "]";
    auto r = db_.Exec(
        "INSERT INTO pipelines (parent_task, template, draft_task, review_task, attempts, status, "
        "updated, review_stage, continuations, subtasks) VALUES (?, ?, ?, ?, 0, ?, 0, 0, 0, ?)",
        {parent, tmpl, draft, review, status, list});
    check(r.has_value(), "insert pipeline: " + (r ? "" : r.error().message));
  }

 private:
  Db& db_;
  int64_t created_ = 1000;
};

// Builds the plan text, e.g. planOf(2) gives Plan:\n["step ","step "]; every entry is the same.
std::string planOf(int parts) {
  std::string plan = "Plan:\n[";
  for (int i = 0; i < parts; ++i) plan += (i ? ",\"" : "\"") + std::string("step ") + "\"";
  return plan + "]";
}

void fill(Store& store) {
  Db& db = store.DbForTest();
  Filler f(db);
  check(db.ExecBatch("BEGIN").has_value(), "begin fill");
  // Nine in ten done and one in ten failed: 45,000 done and 5,000 failed tasks.
  for (int i = 0; i < kFinishedTasks; ++i) f.task(i % 10 ? "done" : "failed", "prompt");
  for (int i = 0; i < kFinishedPipelines; ++i) {
    // Each finished pipeline's parent is a task too, adding 5,000 tasks beyond kFinishedTasks.
    std::string parent = f.task("done", "coding", "draft-review", "[]", "result");
    // Four in five done, one in five failed, with no draft or review ids.
    f.pipeline(parent, "draft-review", i % 5 ? "done" : "failed", "", "");
  }
  for (int i = 0; i < kActivePerTemplate; ++i) {
    // A draft waiting for a worker.
    std::string p = f.task("blocked", "coding", "draft-review");
    // The draft is still queued and there is no review task yet.
    f.pipeline(p, "draft-review", "active", f.task("queued", "coding"), "");
    // A change under review.
    p = f.task("blocked", "coding", "execute-review");
    // The draft's result carries its branch, a commit and a pass; the claimed review task depends
    // on it.
    std::string draft = f.task("done", "execute", "", "[]", "branch=b committed=true passed=true");
    f.pipeline(p, "execute-review", "active", draft,
               f.task("claimed", "review", "", "[\"" + draft + "\"]"));
    // A plan whose first two subtasks landed; the third runs, the others wait for it.
    p = f.task("blocked", "coding", "plan-execute");
    std::string plan = f.task("done", "plan", "", "[]", planOf(kParts));
    std::vector<std::string> subs;
    for (int k = 0; k < kParts; ++k) {
      // Each subtask depends on the one before it, so the third waits for the second.
      std::string deps = subs.empty() ? "[]" : "[\"" + subs.back() + "\"]";
      // Parts 0 and 1 done, part 2 blocked, parts 3 and 4 queued.
      std::string status = k < 2 ? "done" : k == 2 ? "blocked" : "queued";
      subs.push_back(f.task(status, "coding", "execute-review", deps));
    }
    f.pipeline(p, "plan-execute", "active", plan, "", subs);
    // Shared parts: two passed on the branch, the third runs, the others are held back.
    p = f.task("blocked", "coding", "plan-execute-shared");
    plan = f.task("done", "plan", "", "[]", planOf(kParts));
    subs.clear();
    for (int k = 0; k < kParts; ++k) {
      // Shared parts have no deps: done, done, claimed, blocked, blocked; only the two done ones
      // carry a passed result.
      std::string status = k < 2 ? "done" : k == 2 ? "claimed" : "blocked";
      subs.push_back(
          f.task(status, "execute", "", "[]", k < 2 ? "branch=x committed=true passed=true" : ""));
    }
    f.pipeline(p, "plan-execute-shared", "active", plan, "", subs);
  }
  // Queued parents with no pipeline row, the work the first tick starts.
  for (int i = 0; i < kQueuedParents; ++i) f.task("queued", "coding", "execute-review");
  check(db.ExecBatch("COMMIT").has_value(), "commit fill");
}

// Only Tick is timed; the status check comes after the clock stops.
double timedTick(ludra::coord::Reactor& reactor) {
  auto start = Clock::now();
  auto st = reactor.Tick();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  check(st.has_value(), "tick: " + (st ? "" : st.error().message));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // A count below 1 or not a number becomes 1.
  int ticks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string dir = (std::filesystem::temp_directory_path() / "ludra-bench-XXXXXX").string();
  check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
  auto opened = Store::Open(dir + "/bench.db");
  check(opened.has_value(), "open store");
  Store& store = **opened;
  store.SetReactorDriven(true);
  fill(store);
  // Every log line is discarded, so the first tick's start messages stay out of the output.
  ludra::log::set_output_for_test([](std::string_view) {});  // the first tick logs its starts

  ludra::coord::Reactor reactor(store);
  // Timed apart from the rest because it alone has queued parents to start.
  double first = timedTick(reactor);
  std::vector<double> steady;
  for (int i = 0; i < ticks; ++i) steady.push_back(timedTick(reactor));
  // Sorted so index size/2 is the median and back() the maximum.
  std::sort(steady.begin(), steady.end());
  auto active = store.ActivePipelines();
  // The count must be 1,050: the 1,000 filled pipelines plus one per queued parent.
  check(active.has_value() && active->size() == 4 * kActivePerTemplate + kQueuedParents,
        "active pipelines after the first tick");

  std::printf("reactor tick: %d active pipelines, %d finished tasks, %d finished pipelines\n",
              4 * kActivePerTemplate, kFinishedTasks, kFinishedPipelines);
  std::printf("  first tick (starts %d parents): %.2f ms\n", kQueuedParents, first);
  // With 20 ticks the median is the entry at index 10.
  std::printf("  steady tick: median %.2f ms, max %.2f ms over %d ticks (target < 100 ms)\n",
              steady[steady.size() / 2], steady.back(), ticks);
  (void)store.Close();
  // Deletes the temporary folder and its database.
  std::filesystem::remove_all(dir);
  return 0;
}
