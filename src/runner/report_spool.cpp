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
#include "base/process_lock.h"

namespace ludra::runner {

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr int kSeqDigits = 16;
constexpr std::string_view kLockName = ".lock";
constexpr std::string_view kProbeName = ".probe";

// "<seq, 16 digits>-<8 random hex>.json": names sort in sending order; the random part keeps the
// names of one number apart (reports an earlier build spooled into a shared folder).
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
  // Two processes on one folder would each send, and remove, what the other is sending.
  auto lock = hold_process_lock(path::join(dir_, kLockName));
  if (!lock) {
    if (lock.error().code == Errc::conflict) {
      return fail(wrap("report spool " + dir_ + " is in use", lock.error()));
    }
    return fail(wrap("report spool", lock.error()));
  }
  lock_ = std::move(*lock);
  // Like everything in the folder, the runner's alone.
  (void)::fchmod(lock_.get(), 0600);
  auto names = ListNames(dir_);
  if (!names) return fail(wrap("report spool", names.error()));
  uint64_t last_named = 0;
  for (const std::string& name : *names) {
    const std::string file = path::join(dir_, name);
    // A temporary file is what a crash left before its rename: its report was never sent.
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) {
      ::unlink(file.c_str());
      continue;
    }
    uint64_t seq = SeqOf(name);
    if (seq == 0) continue;
    auto report = ReadReport(file);
    if (!report) continue;
    last_named = std::max(last_named, seq);
    entries.push_back(SpoolEntry{entries.size() + 1, name, std::move(*report)});
  }
  // New files sort after every name there is.
  next_seq_ = std::max<uint64_t>(entries.size(), last_named) + 1;
  TakeOverShared(entries);
  return entries;
}

std::optional<SpooledReport> ReportSpool::ReadReport(const std::string& file) {
  std::string why;
  SpooledReport report;
  if (auto text = fs::read_file(file); !text) {
    why = text.error().message;
  } else if (auto st = json::decode(*text, report); !st) {
    why = st.error().message;
  } else if (report.kind.empty()) {
    why = "no kind of report";
  } else {
    return report;
  }
  // Left in place it would be read, and refused, at every start for good.
  log::line("report spool: " + file + " cannot be read (" + why + "); removed");
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    log::line("report spool: remove " + file + ": " + errno_text(errno));
  }
  return std::nullopt;
}

void ReportSpool::TakeOverShared(std::vector<SpoolEntry>& entries) {
  if (shared_dir_.empty() || path::clean(shared_dir_) == path::clean(dir_)) return;
  struct stat st {};
  if (::stat(shared_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Another runner of this machine may be taking it over at the same moment.
  auto lock = hold_process_lock(path::join(shared_dir_, kLockName));
  if (!lock) {
    log::line("report spool: " + shared_dir_ + ": " + lock.error().message +
              "; its reports are left to that runner");
    return;
  }
  auto names = ListNames(shared_dir_);
  if (!names) {
    log::line("report spool: " + names.error().message);
    return;
  }
  size_t moved = 0;
  for (const std::string& name : *names) {
    // Temporary files are left alone: a runner of the earlier build may still be writing one.
    if (SeqOf(name) == 0) continue;
    const std::string from = path::join(shared_dir_, name);
    auto report = ReadReport(from);
    if (!report) continue;
    SpoolEntry e{next_seq_++, FileName(next_seq_ - 1), std::move(*report)};
    if (::rename(from.c_str(), path::join(dir_, e.file).c_str()) != 0) {
      log::line("report spool: take over " + from + ": " + errno_text(errno) + "; left");
      continue;
    }
    entries.push_back(std::move(e));
    ++moved;
  }
  if (moved == 0) return;
  for (const std::string& d : {dir_, shared_dir_}) {
    if (auto synced = fs::sync_path(d); !synced)
      log::line("report spool: " + synced.error().message);
  }
  log::line("report spool: " + std::to_string(moved) + " report(s) taken over from " + shared_dir_);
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

Status ReportSpool::Probe() {
  if (dir_.empty()) return {};
  // Large enough to need space of its own, as a report does.
  const std::string probe = path::join(dir_, kProbeName);
  auto st = fs::write_file(probe, std::string(4096, ' '), 0600);
  ::unlink(probe.c_str());
  if (!st) return fail(wrap("report spool", st.error()));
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
