// Small helpers the benchmark programs share: stopping on a failed set-up step, reading a
// process's status, and summarising per-operation timings.
#pragma once

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Ends the benchmark with a message when a set-up step failed; figures after it would be wrong.
inline void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// A field of /proc/<pid>/status ("VmRSS:" in kB, "Threads:"); 0 when missing.
inline long StatusKb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

// The largest value of a field of /proc/<pid>/status while this lives, looked at every 100 ms.
class PeakStatus {
 public:
  PeakStatus(int pid, const char* field)
      : thread_([this, pid, field](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), StatusKb(pid, field));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  // Stops looking; the largest value seen.
  long stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

struct Stats {
  double per_sec = 0;  // 1 / mean time
  double p50_us = 0;
  double p99_us = 0;
};

// Rate and percentiles of per-operation times given in microseconds.
inline Stats summarize(std::vector<double> us) {
  Stats s;
  if (us.empty()) return s;
  double total = 0;
  for (double u : us) total += u;
  std::sort(us.begin(), us.end());
  s.per_sec = us.size() / (total / 1e6);
  s.p50_us = us[us.size() / 2];
  s.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}
