#include "runner/report_spool.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/crypto.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"

namespace ludra::runner {

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr int kSeqDigits = 16;

// "<seq, 16 digits>-<8 random hex>.json": names sort in sending order, and two runners of one
// machine sharing the folder for a moment (the worker app restarting its runner) never pick the
// same name.
std::string FileName(uint64_t seq) {
  char digits[kSeqDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llu", static_cast<unsigned long long>(seq));
  auto rnd = crypto::random_bytes(4);
  return std::string(digits) + "-" + (rnd ? crypto::hex(*rnd) : "00000000") + std::string(kSuffix);
}

// The sequence number a report file's name starts with; 0 for any other name.
uint64_t SeqOf(std::string_view name) {
  if (!name.ends_with(kSuffix) || name.size() < kSeqDigits + 1 || name[kSeqDigits] != '-') return 0;
  uint64_t seq = 0;
  for (char c : name.substr(0, kSeqDigits)) {
    if (c < '0' || c > '9') return 0;
    seq = seq * 10 + static_cast<uint64_t>(c - '0');
  }
  return seq;
}

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(fs::os_failure("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<SpoolEntry>> ReportSpool::Open() {
  std::vector<SpoolEntry> entries;
  if (dir_.empty()) return entries;
  if (auto st = fs::make_dirs(dir_, 0700); !st) return fail(wrap("report spool", st.error()));
  // Reports name tasks and hold results: the folder is the runner's alone.
  if (::chmod(dir_.c_str(), 0700) != 0) {
    return fail(wrap("report spool", fs::os_failure("chmod", dir_, errno)));
  }
  auto names = ListNames(dir_);
  if (!names) return fail(wrap("report spool", names.error()));
  for (const std::string& name : *names) {
    const std::string file = path::join(dir_, name);
    // A temporary file is what a crash left before its rename: its report was never sent.
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) {
      ::unlink(file.c_str());
      continue;
    }
    uint64_t seq = SeqOf(name);
    if (seq == 0) continue;
    auto text = fs::read_file(file);
    SpoolEntry e{seq, name, {}};
    if (!text || !json::decode(*text, e.report) || e.report.kind.empty()) {
      log::line("report spool: " + file + " cannot be read; left as it is");
      continue;
    }
    next_seq_ = std::max(next_seq_, seq + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

SpoolEntry ReportSpool::Add(SpooledReport report) {
  // Only a ledger entry would be written twice when sent again; the others change nothing twice.
  if (report.kind == kReportLedger && report.key.empty()) {
    // Without the random source the report still goes, only unnamed.
    if (auto rnd = crypto::random_bytes(16)) report.key = crypto::hex(*rnd);
  }
  return SpoolEntry{next_seq_++, "", std::move(report)};
}

Status ReportSpool::Persist(SpoolEntry& entry) {
  if (dir_.empty()) return {};
  std::string name = FileName(entry.seq);
  if (auto st = fs::write_file_atomic(path::join(dir_, name), json::encode(entry.report), 0600);
      !st) {
    return fail(wrap("report spool", st.error()));
  }
  // The name must survive a power cut as well as the content.
  if (auto st = fs::sync_path(dir_); !st) return fail(wrap("report spool", st.error()));
  entry.file = std::move(name);
  return {};
}

void ReportSpool::Remove(const SpoolEntry& entry) {
  if (dir_.empty() || entry.file.empty()) return;
  const std::string file = path::join(dir_, entry.file);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    log::line("report spool: remove " + file + ": " + errno_text(errno));
  }
}

}  // namespace ludra::runner
