#include "work/update_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "net/http_client.h"
#include "version/version.h"

extern char** environ;

namespace ludra::work {

namespace {

struct Manifest {
  std::string version;
  std::string sha256;
  std::string url;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("version", &Manifest::version),
        json::field("sha256", &Manifest::sha256),
        json::field_omitempty("url", &Manifest::url),
    };
  }
};

Result<std::string> HashFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(fs::os_failure("open", path, errno));
  crypto::Sha256 h;
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::os_failure("read", path, errno));
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.finish_hex();
}

void Log(std::string_view msg) { log::line("self-update: " + std::string(msg)); }

Status ExecAgain(const std::string& exe, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execve(exe.c_str(), args.data(), environ);
  return fail(fs::os_failure("exec", exe, errno));
}

}  // namespace

UpdateChannel::UpdateChannel(UpdateOptions options) : options_(std::move(options)) {
  if (!options_.locate_executable) options_.locate_executable = [] { return fs::self_exe(); };
  if (!options_.restart) {
    options_.restart = [argv = options_.argv](const std::string& exe) {
      return ExecAgain(exe, argv);
    };
  }
  if (!options_.exit_process) {
    options_.exit_process = [] {
      std::fflush(nullptr);
      std::_Exit(0);
    };
  }
}

void UpdateChannel::Run(std::stop_token stop) {
  if (options_.base_url.empty() || options_.interval <= std::chrono::nanoseconds::zero()) return;
  if (!sleep_for(stop, options_.first_delay)) return;
  Ticker ticker(std::chrono::duration_cast<SteadyDuration>(options_.interval));
  do {
    if (auto st = Check(stop); !st && !stop.stop_requested()) Log(st.error().message);
  } while (ticker.wait(stop));
}

Status UpdateChannel::Check(std::stop_token stop) {
  auto exe = options_.locate_executable();
  if (!exe) return fail(exe.error());
  auto mine = HashFile(*exe);
  if (!mine) return fail(mine.error());

  std::string base = options_.base_url;
  while (base.ends_with('/')) base.pop_back();
  const net::HttpClient manifest_client(std::chrono::seconds(20));
  net::ClientRequest req;
  req.url = base + "/manifest";
  req.stop = stop;
  auto resp = manifest_client.send(req);
  if (!resp) return fail(wrap("fetch manifest", resp.error()));
  if (resp->status != 200) {
    return fail(Errc::upstream, "fetch manifest: status " + std::to_string(resp->status));
  }
  Manifest m;
  if (auto st = json::decode(resp->body, m); !st) return fail(wrap("fetch manifest", st.error()));
  if (m.sha256.empty()) return fail(Errc::upstream, "update: manifest has no sha256");
  int64_t theirs = version::ParseBuildNum(m.version);
  if (theirs <= 0) {
    Log("channel reports no comparable version (" + fmt::quote(m.version) + "); skipping");
    return {};
  }
  if (theirs <= options_.local_version || text::ascii_lower(m.sha256) == text::ascii_lower(*mine)) {
    return {};
  }
  Log("newer build " + std::to_string(theirs) + " > " + std::to_string(options_.local_version) +
      " (" + m.version + "); downloading");

  // Streamed to disk beside the executable while hashing, within five minutes.
  const std::string fresh = *exe + ".new";
  Fd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!out.valid()) return fail(fs::os_failure("open", fresh, errno));
  crypto::Sha256 h;
  const net::HttpClient binary_client(std::chrono::minutes(5));
  net::ClientRequest get;
  get.url = m.url.empty() ? base + "/binary" : m.url;
  get.stop = stop;
  get.body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
    if (head.status != 200) return {};
    h.update(chunk);
    while (!chunk.empty()) {
      ssize_t n = ::write(out.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fs::os_failure("write", fresh, errno));
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  auto got = binary_client.send(get);
  auto discard = [&] { ::unlink(fresh.c_str()); };
  if (!got) {
    discard();
    return fail(wrap("download", got.error()));
  }
  if (got->status != 200) {
    discard();
    return fail(Errc::upstream, "download: status " + std::to_string(got->status));
  }
  out.reset();
  std::string sum = h.finish_hex();
  if (sum != text::ascii_lower(m.sha256)) {
    discard();
    return fail(Errc::upstream, "checksum mismatch: got " + sum + " want " + m.sha256);
  }
  std::error_code ec;
  std::filesystem::copy_file(*exe, *exe + ".bak", std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) Log("backup failed (continuing): " + ec.message());
  if (::rename(fresh.c_str(), exe->c_str()) != 0) {
    int err = errno;
    discard();
    return fail(wrap("update: replace binary", fs::os_failure("rename", fresh, err)));
  }
  Log("installed " + m.version + "; re-exec");
  Status st = options_.restart(*exe);
  Log("re-exec failed (" + (st ? std::string("returned") : st.error().message) +
      "); exiting for supervisor restart");
  options_.exit_process();
  return {};
}

}  // namespace ludra::work
