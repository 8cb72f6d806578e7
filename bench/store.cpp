// Store throughput figures, printed for a person to read (no pass or fail):
//   1. token authentication with 100 and with 10,000 tokens stored: lookups per second and p99;
//   2. audit appends onto a chain of 100,000 rows against a plain INSERT of a similar row on the
//      same connection (target: within 2x);
//   3. a 100 MB file upload into the file store against `cp` of the same file on the same disk
//      (target: within 3x), with the resident memory during the upload (target: flat).
// Usage: bench_store [FOLDER]   (scratch files go under FOLDER, default $TMPDIR or /tmp)
#include "store/store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/proc.h"
#include "bench_util.h"

namespace {

using ludra::store::Db;
using ludra::store::Store;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A fresh store in its own folder under root.
std::unique_ptr<Store> open_store(const std::string& root, const std::string& name) {
  // Each benchmark gets its own folder under root, and any folder left by an earlier run with the
  // same name is deleted first, so every store starts empty.
  std::string dir = root + "/" + name;
  std::filesystem::remove_all(dir);
  check(ludra::fs::make_dirs(dir, 0755).has_value(), "mkdir " + dir);
  auto s = Store::Open(dir + "/ludra.db");
  // The error message is read only when the result holds no store; on success check gets an empty
  // string.
  check(s.has_value(), s ? "" : s.error().message);
  return std::move(*s);
}

// ---- 1. token authentication ----

void bench_tokens(const std::string& root, int stored) {
  // The 100-token and 10,000-token runs use separate folders ("tokens-100", "tokens-10000"), so
  // the smaller table never shares a database with the larger one.
  auto store = open_store(root, "tokens-" + std::to_string(stored));
  std::vector<std::string> secrets;
  secrets.reserve(stored);
  Db& db = store->DbForTest();
  // Every CreateToken runs between one BEGIN and one COMMIT on the store's connection; only the
  // setup runs inside it, never the timed lookups.
  check(db.ExecBatch("BEGIN").has_value(), "begin mint");
  for (int i = 0; i < stored; ++i) {
    auto t = store->CreateToken("bench-" + std::to_string(i), "runner", "");
    check(t.has_value(), t ? "" : t.error().message);
    secrets.push_back(t->secret);
  }
  check(db.ExecBatch("COMMIT").has_value(), "commit mint");

  constexpr int kLookups = 20000;
  // The fixed seed 7 makes each run ask for the same sequence of secrets; pick spans 0 to stored -
  // 1, so stored must be at least 1.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, stored - 1);
  std::vector<double> us;
  us.reserve(kLookups);
  for (int i = 0; i < kLookups; ++i) {
    const std::string& secret = secrets[pick(rng)];
    // Only Authenticate falls between the two clock reads; the result check comes after, so its
    // cost stays out of the sample.
    auto t0 = Clock::now();
    auto p = store->Authenticate(secret);
    us.push_back(seconds_since(t0) * 1e6);
    check(p.has_value(), p ? "" : p.error().message);
  }
  Stats s = summarize(us);
  std::printf("auth   %6d tokens stored: %9.0f lookups/s   p50 %6.1f us   p99 %6.1f us\n", stored,
              s.per_sec, s.p50_us, s.p99_us);
  (void)store->Close();
}

// ---- 2. audit appends ----

constexpr char kPlainTable[] =
    "CREATE TABLE bench_plain (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER, actor TEXT, "
    "action TEXT, target TEXT, status INTEGER, project TEXT DEFAULT '', prev_hash TEXT DEFAULT "
    "'', hash TEXT DEFAULT '')";

// Fills audit_log with a valid chain of n rows and bench_plain with n similar rows, each in one
// transaction.
void fill_audit(Store& store, int n) {
  Db& db = store.DbForTest();
  check(db.ExecBatch(kPlainTable).has_value(), "create plain table");
  check(db.ExecBatch("BEGIN").has_value(), "begin fill");
  std::string prev;
  for (int i = 0; i < n; ++i) {
    // ts grows by one second per row, and actor cycles through 50 names (user0 to user49).
    int64_t ts = 1700000000 + i;
    std::string actor = "user" + std::to_string(i % 50);
    std::string target = "/tasks/" + std::to_string(i);
    // Each row's hash covers the previous hash, then ts, actor, POST, target and 200, one per
    // line; row 0 has an empty prev, so its text is "\n<ts>\nuser0\nPOST\n/tasks/0\n200\n".
    std::string text =
        prev + "\n" + std::to_string(ts) + "\n" + actor + "\nPOST\n" + target + "\n200\n";
    std::string hash = ludra::crypto::sha256_hex(text);
    auto r = db.Exec(
        "INSERT INTO audit_log (ts, actor, action, target, status, project, prev_hash, hash) "
        "VALUES (?, ?, 'POST', ?, 200, '', ?, ?)",
        {ts, actor, target, prev, hash});
    check(r.has_value(), r ? "" : r.error().message);
    // The plain table gets the same values as the audit row, so both tables hold n rows of
    // matching size before the timed part.
    r = db.Exec(
        "INSERT INTO bench_plain (ts, actor, action, target, status, project, prev_hash, hash) "
        "VALUES (?, ?, 'POST', ?, 200, '', ?, ?)",
        {ts, actor, target, prev, hash});
    check(r.has_value(), r ? "" : r.error().message);
    // prev is moved only after both inserts have bound it.
    prev = std::move(hash);
  }
  check(db.ExecBatch("COMMIT").has_value(), "commit fill");
}

void bench_audit(const std::string& root) {
  constexpr int kChain = 100000;
  // 20,000 appends in blocks of 500 make 40 rounds per side; kAppends must be a multiple of kBlock
  // or the last block would run past it.
  constexpr int kAppends = 20000;
  auto store = open_store(root, "audit");
  auto t_fill = Clock::now();
  fill_audit(*store, kChain);
  std::printf("audit  filled %d chained rows in %.2f s\n", kChain, seconds_since(t_fill));

  // Alternating blocks, so that both sides meet the same disk, cache and checkpoint conditions;
  // a block's time divided by its size gives each operation's share of the occasional checkpoint.
  constexpr int kBlock = 500;
  std::vector<double> append_us, plain_us;
  double append_secs = 0, plain_secs = 0;
  Db& db = store->DbForTest();
  // 64 characters, the length of a SHA-256 hex digest, so plain rows carry hash columns of the
  // same size without computing one.
  const std::string fake_hash(64, 'f');
  for (int done = 0; done < kAppends; done += kBlock) {
    auto t_block = Clock::now();
    // Both inner loops run over the same i range, so appended and plain rows get the same targets.
    for (int i = done; i < done + kBlock; ++i) {
      ludra::records::AuditEntry e;
      e.actor = "bench";
      e.action = "POST";
      e.target = "/tasks/" + std::to_string(i);
      e.status = 201;
      auto t0 = Clock::now();
      auto st = store->AppendAudit(e);
      append_us.push_back(seconds_since(t0) * 1e6);
      check(st.has_value(), st ? "" : st.error().message);
    }
    // Block time also counts the clock reads and checks that the per-operation samples leave out.
    append_secs += seconds_since(t_block);

    t_block = Clock::now();
    for (int i = done; i < done + kBlock; ++i) {
      std::string target = "/tasks/" + std::to_string(i);
      auto t0 = Clock::now();
      auto r = db.Exec(
          "INSERT INTO bench_plain (ts, actor, action, target, status, project, prev_hash, hash) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {ludra::store::unixNow(), "bench", "POST", target, 201, "", fake_hash, fake_hash});
      plain_us.push_back(seconds_since(t0) * 1e6);
      check(r.has_value(), r ? "" : r.error().message);
    }
    plain_secs += seconds_since(t_block);
  }
  Stats a = summarize(append_us);
  Stats p = summarize(plain_us);
  // Throughput comes from the summed block seconds rather than from the samples, so it includes
  // each operation's share of checkpoints.
  std::printf("audit  AppendAudit onto %d rows: %9.0f appends/s   p50 %6.1f us   p99 %6.1f us\n",
              kChain, kAppends / append_secs, a.p50_us, a.p99_us);
  std::printf(
      "audit  plain INSERT, same connection: %9.0f inserts/s   p50 %6.1f us   p99 %6.1f us\n",
      kAppends / plain_secs, p.p50_us, p.p99_us);
  // If the append blocks took 2.0 s and the plain blocks 1.0 s, this prints 2.00x, right at the
  // target.
  std::printf(
      "audit  append time / plain insert time: %.2fx overall, %.2fx at p50 (target within "
      "2x)\n",
      append_secs / plain_secs, a.p50_us / p.p50_us);

  auto t_verify = Clock::now();
  auto v = store->VerifyAudit();
  check(v.has_value(), v ? "" : v.error().message);
  std::printf("audit  VerifyAudit over %lld rows: ok=%s in %.2f s\n",
              static_cast<long long>(v->entries), v->ok ? "true" : "false",
              seconds_since(t_verify));
  (void)store->Close();
}

// ---- 3. file upload ----

// Resident set size in KiB from /proc/self/status, or 0.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 tests for the prefix; strtol skips the spaces after the six-character
    // "VmRSS:" and stops at " kB". A missing file or line gives 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Samples the resident set while alive; peak() is the largest sample.
class RssSampler {
 public:
  // Members start in declaration order, so peak_ and stop_ already hold their values when run
  // begins on the new thread.
  RssSampler() : peak_(rss_kib()), thread_([this] { run(); }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long peak() const { return peak_.load(); }

 private:
  void run() {
    while (!stop_) {
      long now = rss_kib();
      long seen = peak_.load();
      // On failure compare_exchange_weak reloads seen; the loop ends once peak_ is at least now.
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      // Peaks shorter than the 2 ms interval can be missed, which is why upload takes one more
      // sample after the call.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void write_random_file(const std::string& path, int64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Seed 42 gives the same bytes each run, so the 10 MiB file is a prefix of the 100 MiB one;
  // random words keep the data from compressing.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 16);
  for (int64_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    // A block is 65,536 words (512 KiB); only the last write is trimmed, and 10 MiB is exactly 20
    // full blocks.
    int64_t n = std::min<int64_t>(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += n;
  }
  // A failed write leaves the stream's error state set, so one check after the loop catches any of
  // them.
  check(out.good(), "write " + path);
}

// Uploads the file through the store; answers seconds and the resident growth in KiB.
std::pair<double, long> upload(Store& store, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open " + path);
  // Each call fills at most cap bytes from the file; read returning 0 at end of file ends the
  // input, and a read error becomes Errc::other.
  Store::ByteSource source = [fd](char* buf, size_t cap) -> ludra::Result<size_t> {
    ssize_t n = ::read(fd, buf, cap);
    if (n < 0) return ludra::fail(ludra::Errc::other, "read failed");
    return static_cast<size_t>(n);
  };
  ludra::records::File file;
  file.name = "payload.bin";
  long before = rss_kib();
  double secs = 0;
  long peak = 0;
  {
    // The inner scope stops and joins the sampler before the file is closed.
    RssSampler sampler;
    auto t0 = Clock::now();
    auto f = store.PutInlineFile(file, source);
    secs = seconds_since(t0);
    // A final sample taken after the upload covers growth that landed between the sampler's 2 ms
    // reads.
    peak = std::max(sampler.peak(), rss_kib());
    // The check comes after timing and sampling so a failure report costs no measured time.
    check(f.has_value(), f ? "" : f.error().message);
  }
  ::close(fd);
  return {secs, peak - before};
}

double run_seconds(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  // The time includes starting the child process, not only the copy.
  auto out = ludra::proc::run(argv);
  double secs = seconds_since(t0);
  check(out.has_value() && out->success(), "run " + argv[0]);
  return secs;
}

void bench_upload(const std::string& root) {
  constexpr int64_t kMiB = 1 << 20;
  auto store = open_store(root, "files");
  std::string dir = root + "/files";
  // Blobs go under the same files folder as the cp copy, so both sides write to the same disk.
  check(store->SetBlobDir(dir + "/blobs").has_value(), "blob dir");

  std::string small = dir + "/small.bin", big = dir + "/big.bin";
  write_random_file(small, 10 * kMiB);
  write_random_file(big, 100 * kMiB);
  ::sync();

  // The 10 MiB upload runs first; comparing its growth with the 100 MiB one shows whether memory
  // tracks file size.
  auto [small_secs, small_growth] = upload(*store, small);
  auto [big_secs, big_growth] = upload(*store, big);

  double cp_secs = run_seconds({"cp", big, dir + "/big.copy"});
  double sync_secs = run_seconds({"sync", dir + "/big.copy"});  // the upload syncs its blob too

  std::printf("upload  10 MB: %.3f s (%.0f MB/s), resident growth %ld KiB\n", small_secs,
              10 / small_secs, small_growth);
  std::printf("upload 100 MB: %.3f s (%.0f MB/s), resident growth %ld KiB\n", big_secs,
              100 / big_secs, big_growth);
  std::printf("cp     100 MB: %.3f s; cp + sync of the copy: %.3f s\n", cp_secs,
              cp_secs + sync_secs);
  std::printf("upload / cp: %.2fx (target within 3x); upload / (cp + sync): %.2fx\n",
              big_secs / cp_secs, big_secs / (cp_secs + sync_secs));
  std::printf("resident growth 100 MB vs 10 MB upload: %ld KiB vs %ld KiB (target: flat)\n",
              big_growth, small_growth);
  (void)store->Close();
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : ludra::fs::temp_dir();
  // The pid in the folder name keeps two runs that share a base folder apart.
  std::string root = base + "/ludra-bench-store-" + std::to_string(::getpid());
  check(ludra::fs::make_dirs(root, 0755).has_value(), "mkdir " + root);

  // The benchmarks run in order, each in its own folder under root; root is removed only after all
  // four return.
  bench_tokens(root, 100);
  bench_tokens(root, 10000);
  bench_audit(root);
  bench_upload(root);

  std::filesystem::remove_all(root);
  return 0;
}
