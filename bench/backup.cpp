// Claims beside backups, printed for a person to read (no pass or fail): the p50 of ClaimNext
// (with the completion that frees the worker) on a database of about 400 MiB, first alone, then
// while another thread makes backups back to back (Store::Backup, keeping 2) until four are made,
// in one run. Target:
// the p50 beside backups within 1.5x of the p50 alone.
// Usage: bench_backup [FOLDER] [MiB]   (scratch files go under FOLDER, default $TMPDIR or /tmp)
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "store/store.h"

namespace {

using ludra::store::Db;
using ludra::store::Store;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 120000;
constexpr int kPhaseClaims = 4000;
// Claims beside backups go on until this many backups have been made (or the queue is empty).
constexpr int kBackupsBeside = 4;

// Fills the database to about mib MiB with rows nothing reads (so the copy has that much to
// write), queues kTasks tasks and registers one worker; answers the worker's id.
std::string Fill(Store& store, int mib) {
  Db& db = store.DbForTest();
  check(db.ExecBatch("CREATE TABLE ballast (b BLOB)").has_value(), "create ballast");
  for (int done = 0; done < mib; done += 64) {
    auto r = db.Exec(
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < ?) "
        "INSERT INTO ballast SELECT randomblob(1048576) FROM c",
        {std::min(64, mib - done)});
    check(r.has_value(), "fill ballast: " + (r ? "" : r.error().message));
  }
  check(db.ExecBatch("BEGIN").has_value(), "begin tasks");
  for (int i = 0; i < kTasks; ++i) {
    auto r = db.Exec(
        "INSERT INTO tasks (id, brief, type, priority, required_caps, pipeline, status, "
        "assigned_worker, deps, context_refs, result_ref, created, updated, project) "
        "VALUES (?, 'bench', 'prompt', 2, '[]', '', 'queued', '', '[]', '[]', '', ?, ?, "
        "'default')",
        {ludra::store::genID(), 1000 + i, 1000 + i});
    check(r.has_value(), "insert task");
  }
  check(db.ExecBatch("COMMIT").has_value(), "commit tasks");
  auto w = store.RegisterWorker("bench-worker", ludra::store::StrList(std::vector<std::string>{}));
  check(w.has_value(), "register worker: " + (w ? "" : w.error().message));
  return w->id;
}

// At least kPhaseClaims claims, each followed by the completion that frees the worker, and then
// more until enough() or the queue is empty; the claim times.
struct Phase {
  Stats stats;
  int claims = 0;
};

Phase Claims(Store& store, const std::string& worker, const std::function<bool()>& enough) {
  std::vector<double> us;
  for (int i = 0; i < kPhaseClaims || !enough(); ++i) {
    auto t0 = Clock::now();
    auto task = store.ClaimNext(worker, "");
    double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    check(task.has_value(), "claim");
    if (!task->has_value()) break;
    us.push_back(took);
    check(store.CompleteTask((*task)->id, "ok").has_value(), "complete");
  }
  int n = static_cast<int>(us.size());
  return Phase{summarize(std::move(us)), n};
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  int mib = argc > 2 ? std::atoi(argv[2]) : 400;
  std::string dir = root + "/ludra-bench-backup-XXXXXX";
  check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
  auto opened = Store::Open(dir + "/ludra.db");
  check(opened.has_value(), "open store");
  Store& store = **opened;
  std::string worker = Fill(store, mib);
  std::printf("database: %.0f MiB, %d queued tasks\n",
              std::filesystem::file_size(dir + "/ludra.db") / 1048576.0, kTasks);

  Phase alone = Claims(store, worker, [] { return true; });

  std::atomic<bool> stop{false};
  std::atomic<int> backups{0};
  std::atomic<bool> failed{false};
  std::thread backer([&] {
    while (!stop.load()) {
      auto b = store.Backup(2);
      if (!b) {
        std::fprintf(stderr, "backup: %s\n", b.error().message.c_str());
        failed = true;
        return;
      }
      backups.fetch_add(1);
    }
  });
  // The first backup is under way before the claims are timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  Phase beside = Claims(store, worker, [&] { return backups.load() >= kBackupsBeside; });
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  backer.join();
  check(!failed, "backups failed");

  std::printf("claim alone:                 p50 %7.1f us   p99 %8.1f us   (%d claims)\n",
              alone.stats.p50_us, alone.stats.p99_us, alone.claims);
  std::printf(
      "claim beside backups:        p50 %7.1f us   p99 %8.1f us   (%d claims, %d backups "
      "in %.1f s)\n",
      beside.stats.p50_us, beside.stats.p99_us, beside.claims, backups.load(), secs);
  std::printf("p50 beside backups / alone:  %.2fx   (target <= 1.5x)\n",
              beside.stats.p50_us / alone.stats.p50_us);
  (void)store.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
