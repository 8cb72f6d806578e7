// Dispatch throughput: ClaimNext + CompleteTask against a queue of N tasks, next to a bare baseline
// of one conditional single-row UPDATE and its event INSERT on the same connection and settings.
//
// The queue mixes priorities, required capabilities (some only a few workers offer) and
// dependencies on tasks ahead of them in the queue, plus a fixed set of tasks that can never run
// (a missing dependency, a capability no worker has) sitting at the head for every claim to step
// over. Usage: bench_dispatch [-stuck=K] [N ...] (default 10 stuck tasks; N 1000 10000 100000).
//
// bench_dispatch -skip [-rounds=R] [N] measures polls against N queued tasks (default 100000) that
// one worker may not take, one kind of reason at a time: the time of a poll that finds nothing
// (after a write, so that it looks, and repeated with nothing written between), and of a claim
// whose one eligible task stands behind them all, next to a claim from 1,000 queued tasks that are
// all eligible. The budget case's project is over its limit after a month of 100,000 ledger rows.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "store/store.h"

namespace {

using ludra::store::Db;
using ludra::store::Store;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 100;
int stuck_tasks = 10;   // -stuck=K
int skip_rounds = 200;  // -rounds=R: timed polls of each kind per -skip case

std::string caps_of_worker(int i) {
  std::string caps = "[\"can-code\"";
  if (i % 4 == 0) caps += ",\"can-review\"";
  if (i % 2 == 0) caps += ",\"frontier\"";
  if (i % 10 == 0) caps += ",\"gpu-render\"";
  return caps + "]";
}

std::string caps_of_task(std::mt19937& rng) {
  int r = static_cast<int>(rng() % 100);
  if (r < 60) return "[]";
  if (r < 85) return "[\"can-code\"]";
  if (r < 95) return "[\"can-code\",\"can-review\"]";
  if (r < 99) return "[\"frontier\"]";
  return "[\"gpu-render\"]";
}

// Fills the workers and the queue in one transaction. A dependency is always an older task at
// least as urgent, so it lies ahead of its dependent in dispatch order.
std::vector<std::string> fill(Store& store, int n, std::vector<std::string>& workers) {
  Db& db = store.DbForTest();
  std::mt19937 rng(42);
  check(db.ExecBatch("BEGIN").has_value(), "begin fill");
  for (int i = 0; i < kWorkers; ++i) {
    std::string id = ludra::store::genID();
    std::string name = std::to_string(i);
    name.insert(0, 1, 'w');
    auto r = db.Exec(
        "INSERT INTO workers (id, name, capabilities, status, last_heartbeat, metadata) "
        "VALUES (?, ?, ?, 'idle', 0, '{}')",
        {id, name, caps_of_worker(i)});
    check(r.has_value(), "insert worker");
    workers.push_back(id);
  }
  std::vector<std::string> ids;
  std::vector<int> priorities;
  auto insert = [&](const std::string& id, int priority, const std::string& caps,
                    const std::string& deps, int64_t created) {
    auto r = db.Exec(
        "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, "
        "assigned_worker, deps, context_refs, result_ref, created, updated, project) "
        "VALUES (?, 'bench', 'prompt', ?, ?, '', 'queued', '', ?, '[]', '', ?, ?, 'default')",
        {id, priority, caps, deps, created, created});
    check(r.has_value(), "insert task: " + (r ? "" : r.error().message));
  };
  for (int i = 0; i < stuck_tasks; ++i) {
    insert(ludra::store::genID(), 1, i % 2 ? "[\"quantum\"]" : "[]",
           i % 2 ? "[]" : "[\"no-such-task\"]", 0);
  }
  for (int i = 0; i < n; ++i) {
    int priority = 1 + static_cast<int>(rng() % 4);
    std::string deps = "[]";
    // One task in five depends on an earlier task at least as urgent (ahead of it in the queue).
    if (i > 0 && rng() % 5 == 0) {
      for (int tries = 0; tries < 8; ++tries) {
        int j = static_cast<int>(rng() % i);
        if (priorities[j] <= priority) {
          deps = "[\"" + ids[j] + "\"]";
          break;
        }
      }
    }
    std::string id = ludra::store::genID();
    insert(id, priority, caps_of_task(rng), deps, 1000 + i);
    ids.push_back(id);
    priorities.push_back(priority);
  }
  check(db.ExecBatch("COMMIT").has_value(), "commit fill");
  return ids;
}

struct Result {
  int claims = 0;
  Stats claim;
  Stats claim_complete;
  Stats baseline;
};

Result run(int n, int measured) {
  std::string dir = (std::filesystem::temp_directory_path() / "ludra-bench-XXXXXX").string();
  check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
  auto opened = Store::Open(dir + "/bench.db");
  check(opened.has_value(), "open store");
  Store& store = **opened;
  std::vector<std::string> workers;
  std::vector<std::string> ids = fill(store, n, workers);

  // Claims and baseline writes alternate, so both see the same machine load.
  Db& db = store.DbForTest();
  Result res;
  std::vector<double> claim_us;
  std::vector<double> total_us;
  std::vector<double> base_us;
  for (int i = 0; i < measured; ++i) {
    const std::string& worker = workers[i % kWorkers];
    auto t0 = Clock::now();
    auto task = store.ClaimNext(worker, "");
    auto t1 = Clock::now();
    check(task.has_value(), "claim: " + (task ? "" : task.error().message));
    if (*task) {
      check(store.CompleteTask((*task)->id, "ok").has_value(), "complete");
      auto t2 = Clock::now();
      claim_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      total_us.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
    }
    // The baseline claims tasks from the back of the queue, away from the dispatch head.
    const std::string& id = ids[ids.size() - 1 - i];
    auto b0 = Clock::now();
    auto r = db.Exec(
        "UPDATE tasks SET status = 'claimed', assigned_worker = ?, updated = ? "
        "WHERE id = ? AND status = 'queued'",
        {workers[0], ludra::store::unixNow(), id});
    auto e =
        db.Exec("INSERT INTO events (kind, task_id, worker_id, data, ts) VALUES (?, ?, ?, ?, ?)",
                {"task.assigned", id, workers[0], "", ludra::store::unixNow()});
    auto b1 = Clock::now();
    check(r.has_value() && e.has_value(), "baseline");
    base_us.push_back(std::chrono::duration<double, std::micro>(b1 - b0).count());
  }
  res.claims = static_cast<int>(claim_us.size());
  res.claim = summarize(claim_us);
  res.claim_complete = summarize(total_us);
  res.baseline = summarize(base_us);
  (void)store.Close();
  std::filesystem::remove_all(dir);
  return res;
}

// One reason a queued task is passed over, as a queue of N such tasks for the worker "poller"
// (capabilities "can-code" and "frontier") polling with `project`.
struct SkipCase {
  const char* name;
  const char* caps;     // required capabilities of the skipped tasks
  const char* deps;     // their dependencies
  const char* project;  // their project
  const char* pipeline;
  const char* poll_project;  // the project the poll names, "" for all
  void (*setup)(Store&);
};

void SetupNothing(Store&) {}
void SetupModeOff(Store& s) { check(s.SetFrontierMode("off").has_value(), "mode"); }
void SetupLocalOnly(Store& s) { check(s.SetProjectPolicy({"p", true}).has_value(), "policy"); }
void SetupBudget(Store& s) {
  check(s.SetBudget({"p", 5, 80, true}).has_value(), "budget");
  auto& db = s.DbForTest();
  check(db.Exec("INSERT INTO tasks (id, project, status, created) VALUES ('spent', 'p', 'done', 0)")
            .has_value(),
        "spent task");
  check(db.Exec("INSERT INTO ledger (task_id, cost, ts) VALUES ('spent', 10, ?)",
                {ludra::store::unixNow()})
            .has_value(),
        "spend");
  // A month of model calls: the budget check must not sum them one by one.
  check(db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                "INSERT INTO ledger (task_id, cost, ts) SELECT 'spent', 0.0001, ? FROM n",
                {ludra::store::unixNow()})
            .has_value(),
        "ledger");
}
void SetupReactor(Store& s) { s.SetReactorDriven(true); }
void SetupBlocker(Store& s) {
  check(s.DbForTest()
            .Exec("INSERT INTO tasks (id, status, required_caps, deps, priority, created) "
                  "VALUES ('blocker', 'claimed', '[]', '[]', 1, 0)")
            .has_value(),
        "blocker");
}

const SkipCase kSkipCases[] = {
    {"capability", "[\"gpu-render\"]", "[]", "p", "", "", SetupNothing},
    {"dependency", "[]", "[\"blocker\"]", "p", "", "", SetupBlocker},
    {"project", "[]", "[]", "other", "", "p", SetupNothing},
    {"frontier-off", "[\"frontier\"]", "[]", "p", "", "", SetupModeOff},
    {"local-only", "[\"frontier\"]", "[]", "p", "", "", SetupLocalOnly},
    {"budget", "[\"frontier\"]", "[]", "p", "", "", SetupBudget},
    {"held-parent", "[]", "[]", "p", "execute-review", "", SetupReactor},
};

struct SkipResult {
  Stats empty_poll;   // after a write, so the poll walks the queue
  Stats repeat_poll;  // again with nothing written in between
  Stats claim;
};

void InsertTasks(Db& db, int n, int priority, int64_t created, const char* caps, const char* deps,
                 const char* project, const char* pipeline) {
  check(db.ExecBatch("BEGIN").has_value(), "begin");
  for (int i = 0; i < n; ++i) {
    auto r = db.Exec(
        "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, "
        "assigned_worker, deps, context_refs, result_ref, created, updated, project) "
        "VALUES (?, 'bench', 'prompt', ?, ?, ?, 'queued', '', ?, '[]', '', ?, ?, ?)",
        {ludra::store::genID(), priority, caps, pipeline, deps, created + i, created + i, project});
    check(r.has_value(), "insert task: " + (r ? "" : r.error().message));
  }
  check(db.ExecBatch("COMMIT").has_value(), "commit");
}

// Polls timed: `rounds` polls that find nothing, then `rounds` claims of one task queued behind
// the skipped ones (a case of nullptr: claims from 1,000 eligible tasks).
SkipResult RunSkip(const SkipCase* c, int n, int rounds) {
  std::string dir = (std::filesystem::temp_directory_path() / "ludra-bench-XXXXXX").string();
  check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
  auto opened = Store::Open(dir + "/bench.db");
  check(opened.has_value(), "open store");
  Store& store = **opened;
  Db& db = store.DbForTest();
  auto worker = store.RegisterWorker(
      "poller", ludra::records::StrList(std::vector<std::string>{"can-code", "frontier"}));
  check(worker.has_value(), "worker");
  const std::string& wid = worker->id;
  SkipResult res;
  std::vector<double> empty_us, repeat_us, claim_us;
  auto time_claim = [&](std::string_view project, bool want_task, std::vector<double>& into) {
    auto t0 = Clock::now();
    auto task = store.ClaimNext(wid, project);
    auto t1 = Clock::now();
    check(task.has_value(), "claim: " + (task ? "" : task.error().message));
    check(task->has_value() == want_task, want_task ? "no task claimed" : "a task was claimed");
    into.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (*task) check(store.CompleteTask((*task)->id, "ok").has_value(), "complete");
  };
  if (c == nullptr) {
    InsertTasks(db, 1000, 2, 1000, "[\"can-code\"]", "[]", "p", "");
    for (int i = 0; i < rounds; ++i) {
      time_claim("", true, claim_us);
      InsertTasks(db, 1, 2, 5000 + i, "[\"can-code\"]", "[]", "p", "");
    }
  } else {
    c->setup(store);
    InsertTasks(db, n, 1, 1000, c->caps, c->deps, c->project, c->pipeline);
    for (int i = 0; i < rounds; ++i) {
      // A write that changes nothing the poll reads still makes it look again.
      store.SetReactorDriven(store.ReactorDriven());
      time_claim(c->poll_project, false, empty_us);
      time_claim(c->poll_project, false, repeat_us);
    }
    for (int i = 0; i < rounds; ++i) {
      InsertTasks(db, 1, 4, 10 * n + i, "[]", "[]", "p", "");
      time_claim(c->poll_project, true, claim_us);
    }
    res.empty_poll = summarize(empty_us);
    res.repeat_poll = summarize(repeat_us);
  }
  res.claim = summarize(claim_us);
  (void)store.Close();
  std::filesystem::remove_all(dir);
  return res;
}

int RunSkips(int n) {
  const int rounds = skip_rounds;
  SkipResult base = RunSkip(nullptr, 0, rounds);
  std::printf("claim from 1000 eligible: p50 %.1f us, p99 %.1f us\n", base.claim.p50_us,
              base.claim.p99_us);
  std::printf("%-13s %-8s %-14s %-14s %-14s %-14s %-14s %-9s\n", "skipped", "N", "empty p50(us)",
              "empty p99(us)", "repeat p50(us)", "claim p50(us)", "claim p99(us)", "worst/base");
  for (const SkipCase& c : kSkipCases) {
    SkipResult r = RunSkip(&c, n, rounds);
    double worst = std::max(r.empty_poll.p50_us, r.claim.p50_us) / base.claim.p50_us;
    std::printf("%-13s %-8d %-14.1f %-14.1f %-14.1f %-14.1f %-14.1f %-9.2f\n", c.name, n,
                r.empty_poll.p50_us, r.empty_poll.p99_us, r.repeat_poll.p50_us, r.claim.p50_us,
                r.claim.p99_us, worst);
  }
  std::printf(
      "worst/base = the slower median of the walked empty poll and the claim / the median claim "
      "from 1000 eligible; a repeated poll is answered from memory.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  bool skips = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-skip") {
      skips = true;
    } else if (arg.rfind("-rounds=", 0) == 0) {
      skip_rounds = std::atoi(arg.c_str() + 8);
    } else if (arg.rfind("-stuck=", 0) == 0) {
      stuck_tasks = std::atoi(arg.c_str() + 7);
    } else {
      sizes.push_back(std::atoi(arg.c_str()));
    }
  }
  if (skips) return RunSkips(sizes.empty() ? 100000 : sizes.front());
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  std::printf("%-8s %-7s %-10s %-9s %-9s %-12s %-10s %-9s %-9s %-7s %-7s\n", "N", "claims",
              "claims/s", "p50(us)", "p99(us)", "claim+done/s", "base/s", "base p50", "base p99",
              "ratio", "p50x");
  double first_rate = 0;
  for (int n : sizes) {
    int measured = std::min(2000, n / 4);
    Result r = run(n, measured);
    if (first_rate == 0) first_rate = r.claim.per_sec;
    std::printf("%-8d %-7d %-10.0f %-9.1f %-9.1f %-12.0f %-10.0f %-9.1f %-9.1f %-7.2f %-7.2f\n", n,
                r.claims, r.claim.per_sec, r.claim.p50_us, r.claim.p99_us, r.claim_complete.per_sec,
                r.baseline.per_sec, r.baseline.p50_us, r.baseline.p99_us,
                r.baseline.per_sec / r.claim.per_sec, r.claim.p50_us / r.baseline.p50_us);
  }
  std::printf(
      "ratio = mean ClaimNext time / mean baseline time; p50x = the same for the medians.\n"
      "claims/s and the baseline rate are 1 / mean time; %d tasks at the head can never run.\n",
      stuck_tasks);
  return 0;
}
