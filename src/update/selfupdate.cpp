/*
 * Checks an update channel for a newer build of the running executable and installs it in place.
 * CheckOnce drives one pass: it hashes the running file, fetches the manifest, compares its build
 * number and digest with the program's own, downloads to the executable's path plus ".new" through
 * DownloadVerify, and has the download report a newer build. It then keeps a ".bak" copy, renames
 * the download over the executable and re-executes it. Run repeats CheckOnce on a ticker until
 * stopped, logging each failure and going on.
 */
#include "update/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/file_digest.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "net/http_client.h"
#include "update/install.h"
#include "version/version.h"

namespace ludra::update {

namespace {

// The manifest limit is given to the whole client, while the download limit is set on its one
// request as a timeout.
constexpr std::chrono::seconds kManifestLimit{20};
constexpr std::chrono::seconds kDownloadLimit{300};
// A manifest is a few short fields; anything much larger is not one.
constexpr size_t kManifestMaxBytes = 1 << 20;

void Say(const Options& o, std::string_view msg) {
  if (o.logf) o.logf(msg);
}

// Drops every trailing slash so one "/" can be appended: "a/b//" becomes "a/b", then
// "a/b/manifest".
std::string TrimSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

Result<std::pair<std::string, std::string>> SelfSHA256(const Options& o) {
  // The path found here is also the one CheckOnce writes ".new" and ".bak" beside and later
  // replaces.
  auto exe = o.locate_executable ? o.locate_executable() : fs::self_exe();
  if (!exe) return fail(wrap("self sha256", Error::other("cannot find executable path")));
  auto sum = file_sha256(*exe);
  if (!sum) return fail(wrap("self sha256", sum.error()));
  return std::pair{*sum, *exe};
}

Result<Manifest> FetchManifest(std::stop_token stop, std::string_view base) {
  const net::HttpClient client(kManifestLimit);  // its connection closes with it
  net::ClientRequest req;
  req.url = TrimSlashes(base) + "/manifest";
  req.stop = std::move(stop);
  req.max_answer_bytes = kManifestMaxBytes;
  auto resp = client.send(req);
  if (!resp) return fail(wrap("fetch manifest", resp.error()));
  if (resp->status != 200) {
    return fail(Errc::upstream, "fetch manifest: status " + std::to_string(resp->status));
  }
  Manifest m;
  // Decoded into a default Manifest, so an absent url stays empty and selects the "/binary"
  // address.
  if (auto st = json::decode(resp->body, m); !st) return fail(wrap("fetch manifest", st.error()));
  return m;
}

Status DownloadVerify(std::stop_token stop, const std::string& address, std::string_view want,
                      const std::string& dest) {
  const net::HttpClient client;
  Fd out;
  // Set by the first accepted chunk; it tells discard whether this call created dest and must
  // unlink it.
  bool opened = false;
  // Keeps the sink's own open or write failure, which is reported in place of the error send
  // returns after the sink fails.
  std::optional<Error> sink_error;
  crypto::Sha256 h;
  net::ClientRequest req;
  req.url = address;
  req.stop = std::move(stop);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit);
  req.body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
    if (head.status != 200) return ok();  // the status is reported once the call ends
    if (!opened) {
      out.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      opened = true;
      if (!out.valid()) {
        sink_error = fs::os_failure("open", dest, errno);
        return fail(*sink_error);
      }
    }
    // The digest covers exactly the bytes the loop below writes in full, resuming after short
    // writes and retrying on EINTR.
    h.update(chunk);
    while (!chunk.empty()) {
      ssize_t n = ::write(out.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        sink_error = fs::os_failure("write", dest, errno);
        return fail(*sink_error);
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  };
  auto discard = [&](Error e) -> Status {
    out.reset();
    if (opened) ::unlink(dest.c_str());
    return fail(std::move(e));
  };
  auto resp = client.send(req);
  if (!resp) return discard(wrap("download verify", sink_error ? *sink_error : resp.error()));
  if (resp->status != 200) {
    return discard(
        Error{Errc::upstream, "download verify: status " + std::to_string(resp->status)});
  }
  if (!opened) {
    // An empty body: the file is still made, so the digest check below refuses it by its hash.
    out.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    opened = true;
    if (!out.valid()) return discard(wrap("download verify", fs::os_failure("open", dest, errno)));
  }
  // A write failure can surface only at close, so a bad close discards the file too.
  if (int err = out.close(); err != 0) {
    return discard(wrap("download verify", fs::os_failure("close", dest, err)));
  }
  std::string got = h.finish_hex();
  if (!SameDigest(got, want)) {
    return discard(Error::other("checksum mismatch: got " + got + " want " + std::string(want)));
  }
  // The file becomes executable only once its digest matches, so a rejected download never gets
  // mode 0755.
  if (::chmod(dest.c_str(), 0755) != 0) {
    return discard(wrap("download verify", fs::os_failure("chmod", dest, errno)));
  }
  return ok();
}

Result<bool> CheckOnce(std::stop_token stop, const Options& o) {
  // An empty base address is not an error: false means there is nothing to do.
  if (o.base_url.empty()) return false;
  auto self = SelfSHA256(o);
  if (!self) return fail(self.error());
  const auto& [self_sum, exe] = *self;
  auto m = FetchManifest(stop, o.base_url);
  if (!m) return fail(m.error());
  if (m->sha256.empty()) return fail(Error::other("update: manifest has no sha256"));
  int64_t n = version::ParseBuildNum(m->version);
  // "0.1.0+42.abc" gives 42; a version with no "+" or a non-numeric build gives 0, which is logged
  // and skipped rather than failed.
  if (n == 0) {
    Say(o, "self-update: channel reports no comparable version (" + fmt::quote(m->version) +
               "); skipping");
    return false;
  }
  // With local_version 41, a manifest build 42 proceeds unless its sha256 equals the running
  // file's, meaning that build already runs.
  if (n <= o.local_version || SameDigest(m->sha256, self_sum)) return false;

  std::string address = m->url.empty() ? TrimSlashes(o.base_url) + "/binary" : m->url;
  Say(o, "self-update: newer build " + std::to_string(n) + " > " + std::to_string(o.local_version) +
             " (" + m->version + "); downloading");
  // The download lands beside the executable, so the later rename stays within one directory and
  // one file system.
  std::string fresh = exe + ".new";
  if (auto st = DownloadVerify(stop, address, m->sha256, fresh); !st) return fail(st.error());
  if (auto st = CheckNewBuild(fresh, o.local_version); !st) return fail(wrap("update", st.error()));
  // A failed backup is only logged; the install goes on without a ".bak" copy.
  if (auto st = CopyFile(exe, exe + ".bak"); !st) {
    Say(o, "self-update: backup failed (continuing): " + st.error().message);
  }
  if (auto st = Replace(fresh, exe); !st) return fail(wrap("update", st.error()));
  Say(o, "self-update: installed " + m->version + "; re-exec");
  // Buffered stdio output would be lost when exec replaces the process image, so it is flushed
  // first.
  std::fflush(nullptr);
  Error why = o.reexec ? o.reexec(exe, o.args) : ReExec(exe, o.args);
  Say(o, "self-update: re-exec failed (" + why.message + "); exiting for supervisor restart");
  // When re-exec fails the process still ends, so the next start runs the replaced file; true is
  // returned only if an exit_process hook returns.
  if (o.exit_process) {
    o.exit_process();
  } else {
    // std::_Exit skips atexit handlers and stdio flushing, hence the flush right before it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return true;
}

void Run(std::stop_token stop, const Options& o) {
  if (o.base_url.empty() || o.interval <= std::chrono::nanoseconds::zero()) return;
  // A false from sleep_for ends Run before any check.
  if (!sleep_for(stop, o.first_delay)) return;
  Ticker ticker(std::chrono::duration_cast<SteadyDuration>(o.interval));
  // The do-while places the first check right after first_delay; the ticker then paces one per
  // interval until its wait reports the stop.
  do {
    if (auto r = CheckOnce(stop, o); !r) Say(o, "self-update: " + r.error().message);
  } while (ticker.wait(stop));
}

}  // namespace ludra::update
