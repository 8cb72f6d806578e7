// Small helpers the benchmark programs share: stopping on a failed set-up step, and summarising
// per-operation timings.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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
