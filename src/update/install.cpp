/*
 * Checks, installs and restarts into a downloaded executable. VerifyDownload compares the file's
 * SHA-256 with the expected digest, then CheckNewBuild makes the file executable and runs it with
 * --version. The reported build must be above the current one. CopyFile and Replace put the file
 * in place, and ReExec replaces the running process with it. Each check that fails unlinks the
 * downloaded file, so a rejected file does not stay on disk.
 */
#include "update/install.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/crypto.h"
#include "base/errno_text.h"
#include "base/fd.h"
#include "base/file_digest.h"
#include "base/fs.h"
#include "base/proc.h"
#include "version/version.h"

// Passed to execve so that the restarted process keeps the current environment.
extern char** environ;

namespace ludra::update {

namespace {

// Copy chunks of 1 MiB, allocated on the heap per copy.
constexpr size_t kReadChunk = 1 << 20;

// The probe answers within this time or counts as not runnable. A new executable's first start
// loads it from disk cold, which on a busy machine (or an instrumented build) took over 5 s; an
// update is rare, so the limit only has to catch a file that hangs.
constexpr std::chrono::seconds kProbeLimit{30};

}  // namespace

bool SameDigest(std::string_view a, std::string_view b) {
  // Lengths must match and letters compare without case, so "AB12" and "ab12" are equal.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int64_t ProbeBuild(const std::string& path) {
  proc::Options opts;
  opts.timeout = kProbeLimit;
  opts.merge_stderr = false;
  // Only stdout is captured, up to 4096 bytes, and that text is parsed for the build number.
  opts.output_cap = 4096;
  auto out = proc::run({path, "--version"}, opts);
  // Failing to start, a nonzero exit or a timeout all give 0, which fails CheckNewBuild whenever
  // above_build is 0 or more.
  if (!out || !out->success()) return 0;
  return version::ParseBuildNum(out->output);
}

Status VerifyDownload(const std::string& fresh, std::string_view want, int64_t above_build) {
  auto discard = [&](Error e) -> Status {
    ::unlink(fresh.c_str());
    return fail(std::move(e));
  };
  auto got = file_sha256(fresh);
  if (!got) return discard(got.error());
  if (!SameDigest(*got, want)) {
    return discard(Error::other("checksum mismatch: got " + *got + " want " + std::string(want)));
  }
  return CheckNewBuild(fresh, above_build);
}

Status CheckNewBuild(const std::string& fresh, int64_t above_build) {
  auto discard = [&](Error e) -> Status {
    ::unlink(fresh.c_str());
    return fail(std::move(e));
  };
  // The mode must be set before the probe, since the probe executes the file.
  if (::chmod(fresh.c_str(), 0755) != 0) return discard(fs::os_failure("chmod", fresh, errno));
  // A file that cannot start, or starts as an older build, would leave nothing to update from.
  int64_t reported = ProbeBuild(fresh);
  // An equal build is rejected too: reported 120 against above_build 120 discards the file.
  if (reported <= above_build) {
    return discard(Error::other("new executable: " + fresh + " reports build " +
                                std::to_string(reported) + ", want above " +
                                std::to_string(above_build)));
  }
  return ok();
}

Status CopyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(fs::os_failure("open", src, errno));
  // 0755 applies only when the file is created. An existing dst is truncated and keeps its mode.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!out.valid()) return fail(fs::os_failure("open", dst, errno));
  auto buf = std::make_unique<char[]>(kReadChunk);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.get(), kReadChunk);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      return fail(fs::os_failure("read", src, errno));
    }
    if (n == 0) break;
    // write may store fewer bytes than asked, so this loops until all n bytes are out.
    for (ssize_t off = 0; off < n;) {
      ssize_t m = ::write(out.get(), buf.get() + off, static_cast<size_t>(n - off));
      if (m < 0) {
        if (errno == EINTR) continue;
        return fail(fs::os_failure("write", dst, errno));
      }
      off += m;
    }
  }
  // Close is checked because a write error can first appear there.
  if (int err = out.close(); err != 0) return fail(fs::os_failure("close", dst, err));
  return ok();
}

Status Replace(const std::string& fresh, const std::string& exe) {
  // rename puts fresh in exe's place in one step. On failure the downloaded file is unlinked.
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    return fail(wrap("replace binary", fs::os_failure("rename", fresh, err)));
  }
  return ok();
}

Error ReExec(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // argv[0] is the executable path, args follow, and a null pointer ends the list as execve
  // requires.
  argv.push_back(nullptr);
  ::execve(exe.c_str(), argv.data(), environ);
  // execve returns only on failure, so reaching this line always yields an error.
  return fs::os_failure("exec", exe, errno);
}

}  // namespace ludra::update
