/*
 * Implements the gate that keeps task handling and binary replacement apart, and the periodic
 * self-update that uses it. TaskGate is two flags and a waiter count behind one mutex, with one
 * condition variable that every change wakes. Enter and Leave mark a claim or task in hand, and
 * Close waits for none before shutting the gate. SelfUpdater's Loop calls Check on each tick;
 * Check compares build numbers and downloads the new file beside the executable. Install then
 * verifies the file, closes the gate, replaces the executable and ends the process, leaving the
 * gate shut so no claim starts before exit.
 */
#include "runner/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "runner/config.h"
#include "update/install.h"
#include "version/version.h"

namespace ludra::runner {

bool TaskGate::Enter(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The stop-aware wait returns the predicate's value, so false means stop came while the gate was
  // still closed. in_task_ is set under the same lock, so Close cannot close in between.
  if (!cv_.wait(lock, stop, [&] { return !closed_; })) return false;
  in_task_ = true;
  return true;
}

void TaskGate::Leave() {
  {
    std::lock_guard lock(mu_);
    in_task_ = false;
  }
  // Notifying wakes a waiting Close, whose predicate needs in_task_ false.
  cv_.notify_all();
}

bool TaskGate::Close(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiting_;
  // Also requiring !closed_ makes a second Close wait until the first caller reopens.
  bool ok = cv_.wait(lock, stop, [&] { return !in_task_ && !closed_; });
  --waiting_;
  // On stop the gate is left as it was: open.
  if (ok) closed_ = true;
  return ok;
}

void TaskGate::Reopen() {
  {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  cv_.notify_all();
}

bool TaskGate::InTask() const {
  std::lock_guard lock(mu_);
  return in_task_;
}

int TaskGate::WaitingForTest() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

namespace {

void Logf(std::string_view msg) { log::line("self-update: " + std::string(msg)); }

}  // namespace

SelfUpdater::SelfUpdater(const Client& client, TaskGate& gate, SelfUpdateOptions options)
    : client_(client), gate_(gate), options_(std::move(options)) {
  // The defaults are filled in here so that Check and Install can call both without testing them.
  if (!options_.locate_executable) options_.locate_executable = [] { return fs::self_exe(); };
  if (!options_.exit_process) {
    options_.exit_process = [] {
      // _Exit skips destructors and atexit handlers, so stdio buffers are flushed first to keep
      // the last log lines.
      std::fflush(nullptr);
      std::_Exit(0);
    };
  }
}

void SelfUpdater::Loop(std::stop_token stop) {
  if (options_.interval_sec <= 0) return;
  if (!sleep_for(stop, options_.first_delay)) return;
  // The do-while form runs the first check right after the first delay, before any interval wait.
  Ticker ticker(ConfigSeconds(options_.interval_sec));
  do {
    Check(stop);
  } while (ticker.wait(stop));
}

void SelfUpdater::Check(std::stop_token stop) {
  auto exe = options_.locate_executable();
  if (!exe) return Logf("locate executable: " + exe.error().message);
  auto offered = client_.RunnerVersion(stop);
  if (!offered) return Logf("fetch coordinator version: " + offered.error().message);

  // Only strictly newer builds: no downgrade, no reinstall, nothing without a build number.
  int64_t theirs = version::ParseBuildNum(offered->version);
  int64_t ours = options_.own_build.value_or(version::Num());
  // For example, theirs 120 and ours 120 gives no update, and an offered version without a build
  // number parses to at most 0 and is skipped.
  if (theirs <= 0 || theirs <= ours) return;
  Logf("newer build " + std::to_string(theirs) + " > " + std::to_string(ours) + " (" +
       offered->version + "); updating");

  // For example, /opt/bin/runner downloads to /opt/bin/runner.new.
  std::string fresh = *exe + ".new";
  auto header_sha = client_.DownloadRunnerBinary(stop, fresh);
  if (!header_sha) return Logf("download: " + header_sha.error().message);
  Install(stop, *exe, fresh, offered->sha256, *header_sha, ours);
}

void SelfUpdater::Install(std::stop_token stop, const std::string& exe, const std::string& fresh,
                          const std::string& want_sha, const std::string& header_sha,
                          int64_t own_build) {
  auto discard = [&] { ::unlink(fresh.c_str()); };
  // The header is checked too: a file replaced on the coordinator between its two reads is refused.
  if (!header_sha.empty() && !update::SameDigest(header_sha, want_sha)) {
    discard();
    return Logf("checksum mismatch: want " + want_sha + " but X-Runner-Sha256 is " + header_sha);
  }
  if (auto st = update::VerifyDownload(fresh, want_sha, own_build); !st) {
    return Logf(st.error().message);
  }

  // A task in hand finishes first; the closed gate then keeps the next claim out until exit.
  if (gate_.InTask()) Logf("waiting for the task in hand to finish before replacing the binary");
  // Close fails only when stop comes first; the download is then removed.
  if (!gate_.Close(stop)) {
    discard();
    return;
  }
  if (auto st = update::Replace(fresh, exe); !st) {
    // Reopening lets the poll loop claim again after a failed replacement.
    gate_.Reopen();
    return Logf(st.error().message);
  }
  Logf("replaced binary; exiting for systemd restart");
  options_.exit_process();
  gate_.Reopen();  // only reached when exit_process returns (tests)
}

}  // namespace ludra::runner
