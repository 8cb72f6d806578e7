// Distribution: the runner, coordinator and worker-app executables with their SHA-256 and version
// (each read afresh from disk on every request and streamed, never held whole in memory; the hash
// computed once per change of the file), and the two installer scripts filled with the
// coordinator's own address.
#include <ctemplate/template.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/binary_hash.h"
#include "api/handler.h"
#include "api/installer_files.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "update/install.h"

#ifndef LUDRA_SOURCE_REPO
#define LUDRA_SOURCE_REPO ""
#endif

namespace ludra::api {

namespace {

constexpr std::chrono::seconds kProbeLimit{5};

struct ManifestBody {
  std::string sha256;
  std::string version;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("sha256", &ManifestBody::sha256),
        json::field("version", &ManifestBody::version),
    };
  }
};

// One executable's names: the not-configured text and the hash header.
struct Channel {
  std::string_view missing;
  std::string_view hash_header;
};
constexpr Channel kRunnerChannel{"runner binary not configured", "X-Runner-Sha256"};
constexpr Channel kUpdateChannel{"update binary not configured", "X-Ludra-Sha256"};

struct MTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const MTime&) const = default;
};

struct VersionEntry {
  MTime mtime;
  std::string ver;
};

std::mutex version_mu;
std::map<std::string, VersionEntry, std::less<>> version_cache;  // guarded by version_mu

}  // namespace

// The version line an executable prints for "--version", cached by path and modification time; a
// failed probe is cached too, so it runs again only when the file changes.
std::string binaryVersion(const std::string& path) {
  if (path.empty()) return "";
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return "";
  MTime mtime{sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec};
  {
    std::lock_guard lock(version_mu);
    auto it = version_cache.find(path);
    if (it != version_cache.end() && it->second.mtime == mtime) return it->second.ver;
  }
  proc::Options opts;
  opts.timeout = kProbeLimit;
  opts.merge_stderr = false;
  opts.output_cap = 64 * 1024;
  std::string ver;
  if (auto out = proc::run({path, "--version"}, opts); out && out->success()) {
    ver = std::string(text::trim_space(out->output));
  }
  std::lock_guard lock(version_mu);
  version_cache[path] = VersionEntry{mtime, ver};
  return ver;
}

// The lower-case hex SHA-256 of the whole file, hashed once per change of the file.
Result<std::string> fileSHA256(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(fs::os_failure("open", path, errno));
  return CachedFileSHA256(path, fd.get());
}

namespace {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string content_range(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

std::optional<int64_t> ParseNonNegative(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A "bytes=" Range header against a file of size bytes. An error is the 416 answer's text.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return fail(Errc::bad_input, "invalid range");
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = text::trim_space(rest.substr(0, comma));
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return fail(Errc::bad_input, "invalid range");
      std::string_view first = text::trim_space(part.substr(0, dash));
      std::string_view last = text::trim_space(part.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the last n bytes.
        auto n = ParseNonNegative(last);
        if (!n) return fail(Errc::bad_input, "invalid range");
        if (*n == 0) {
          no_overlap = true;
        } else {
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        auto s = ParseNonNegative(first);
        if (!s) return fail(Errc::bad_input, "invalid range");
        if (*s >= size) {
          no_overlap = true;
        } else {
          r.start = *s;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto e = ParseNonNegative(last);
            if (!e || *s > *e) return fail(Errc::bad_input, "invalid range");
            r.length = std::min(*e, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (no_overlap && ranges.empty()) {
    return fail(Errc::bad_input, "invalid range: failed to overlap");
  }
  return ranges;
}

// Copies length bytes from offset of fd to the client (sent from the file by the frame, without
// this thread); false when the file or the client fails.
bool CopyOut(int fd, int64_t offset, int64_t length, net::ResponseWriter& w) {
  return static_cast<bool>(w.write_file(fd, offset, length));
}

// The whole file, one byte range (206) or several (206 multipart), with the conditional requests
// on the modification time (If-Unmodified-Since, If-Modified-Since, If-Range) and Last-Modified.
void ServeContent(net::Request& r, net::ResponseWriter& w, int fd, int64_t size, int64_t mtime) {
  bool get_or_head = r.method() == "GET" || r.method() == "HEAD";
  if (mtime > 0) w.headers().set("Last-Modified", timefmt::http_date(mtime));
  if (std::string ius = r.headers().get("If-Unmodified-Since"); !ius.empty()) {
    if (auto t = timefmt::parse_http_date(ius); t && mtime > *t) {
      w.set_status(412);
      return;
    }
  }
  if (std::string ims = r.headers().get("If-Modified-Since"); !ims.empty() && get_or_head) {
    if (auto t = timefmt::parse_http_date(ims); t && mtime > 0 && mtime <= *t) {
      w.headers().remove("Content-Type");
      w.set_status(304);
      return;
    }
  }
  w.headers().set("Accept-Ranges", "bytes");

  std::string range = r.headers().get("Range");
  if (!range.empty() && get_or_head) {
    // A range applies only while the file is the one the client saw (If-Range by date).
    if (std::string if_range = r.headers().get("If-Range"); !if_range.empty()) {
      auto t = timefmt::parse_http_date(if_range);
      if (!t || *t != mtime) range.clear();
    }
  } else {
    range.clear();
  }

  std::vector<ByteRange> ranges;
  if (!range.empty()) {
    auto parsed = ParseRange(range, size);
    if (!parsed) {
      w.headers().set("Content-Range", "bytes */" + std::to_string(size));
      return writeError(w, 416, parsed.error().message);
    }
    ranges = std::move(*parsed);
    int64_t sum = 0;
    for (const auto& br : ranges) sum += br.length;
    if (sum > size) ranges.clear();  // more than the file: the whole file is cheaper
  }

  bool head = r.method() == "HEAD";
  if (ranges.size() == 1) {
    const ByteRange& br = ranges.front();
    w.headers().set("Content-Range", br.content_range(size));
    w.headers().set("Content-Length", std::to_string(br.length));
    w.set_status(206);
    if (!w.stream() || head) return;
    (void)CopyOut(fd, br.start, br.length, w);
    return;
  }
  if (ranges.size() > 1) {
    auto rnd = crypto::random_bytes(15);
    std::string boundary = rnd ? crypto::hex(*rnd) : std::string("ludra-byte-ranges");
    std::string type = w.headers().get("Content-Type");
    std::vector<std::string> part_heads;
    int64_t length = 0;
    for (const auto& br : ranges) {
      std::string ph = (part_heads.empty() ? "--" : "\r\n--") + boundary +
                       "\r\nContent-Range: " + br.content_range(size) +
                       "\r\nContent-Type: " + type + "\r\n\r\n";
      length += static_cast<int64_t>(ph.size()) + br.length;
      part_heads.push_back(std::move(ph));
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    length += static_cast<int64_t>(tail.size());
    w.headers().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.headers().set("Content-Length", std::to_string(length));
    w.set_status(206);
    if (!w.stream() || head) return;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (!w.write(part_heads[i])) return;
      if (!CopyOut(fd, ranges[i].start, ranges[i].length, w)) return;
    }
    (void)w.write(tail);
    return;
  }
  w.headers().set("Content-Length", std::to_string(size));
  w.set_status(200);
  if (!w.stream() || head) return;
  (void)CopyOut(fd, 0, size, w);
}

void ServeManifest(const std::string& path, const Channel& ch, net::ResponseWriter& w) {
  if (path.empty()) return writeError(w, 404, ch.missing);
  auto sum = fileSHA256(path);
  if (!sum) return writeError(w, 500, sum.error().message);
  std::string ver = binaryVersion(path);
  // Without a version line the hash prefix stands in; clients read it as no comparable version.
  if (ver.empty()) ver = sum->substr(0, 12);
  writeJSON(w, 200, ManifestBody{*sum, ver});
}

void ServeBinary(const std::string& path, const Channel& ch, net::Request& r,
                 net::ResponseWriter& w) {
  if (path.empty()) return writeError(w, 404, ch.missing);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return writeError(w, 500, fs::os_failure("open", path, errno).message);
  // Hashed from the file that is served, so the header always names the bytes that follow.
  auto sum = CachedFileSHA256(path, fd.get());
  if (!sum) return writeError(w, 500, sum.error().message);
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) {
    return writeError(w, 500, fs::os_failure("stat", path, errno).message);
  }
  w.headers().set("Content-Type", "application/octet-stream");
  w.headers().set(ch.hash_header, *sum);
  ServeContent(r, w, fd.get(), static_cast<int64_t>(sb.st_size), sb.st_mtim.tv_sec);
}

}  // namespace

void serveBinaryManifest(net::ResponseWriter& w, const std::string& path) {
  ServeManifest(path, kUpdateChannel, w);
}

void serveBinary(net::ResponseWriter& w, net::Request& r, const std::string& path) {
  ServeBinary(path, kUpdateChannel, r, w);
}

void runnerVersion(const Settings& cfg, net::Request&, net::ResponseWriter& w) {
  ServeManifest(cfg.runner_bin, kRunnerChannel, w);
}

void runnerBinary(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  ServeBinary(cfg.runner_bin, kRunnerChannel, r, w);
}

void updateManifest(const Settings& cfg, net::Request&, net::ResponseWriter& w) {
  serveBinaryManifest(w, cfg.update_bin);
}

void updateBinary(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  serveBinary(w, r, cfg.update_bin);
}

void updateWorkManifest(const Settings& cfg, net::Request&, net::ResponseWriter& w) {
  serveBinaryManifest(w, cfg.work_bin);
}

void updateWorkBinary(const Settings& cfg, net::Request& r, net::ResponseWriter& w) {
  serveBinary(w, r, cfg.work_bin);
}

// ---- installer scripts ----

namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidPort(std::string_view s) {
  if (!IsDigits(s) || s.size() > 5) return false;
  int v = std::stoi(std::string(s));
  return v >= 1 && v <= 65535;
}

bool ValidHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    // "_" is common in names inside private networks, and no shell or unit file reads it.
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool ValidIPv6(std::string_view s) {
  if (s.size() < 2 || s.find(':') == std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

}  // namespace

namespace {

// A Host header value the scripts may carry: a host name, an IPv4 address or a bracketed IPv6
// address, with an optional port; nothing a shell or a unit file would read as more than text.
bool ValidScriptHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!ValidPort(port)) return false;
    }
    return ValidIPv6(host.substr(1, close - 1));
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return ValidHostName(host);
}

ctemplate::TemplateString Text(std::string_view s) {
  return ctemplate::TemplateString(s.data(), s.size());
}

// Both templates go into ctemplate's cache once; one that does not parse stops the program.
void LoadInstallerTemplates() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto [key, file] : {std::pair{"install-coordinator", "install-coordinator.sh"},
                             std::pair{"install", "install-work.sh"}}) {
      std::string_view text = InstallerTemplate(file);
      if (text.empty() ||
          !ctemplate::StringToTemplateCache(Text(key), Text(text), ctemplate::DO_NOT_STRIP)) {
        log::fatal(std::string("installer template ") + key + ": cannot be parsed");
      }
    }
  });
}

void ServeScript(std::string_view key, net::Request& r, net::ResponseWriter& w) {
  std::string host = r.headers().get("Host");
  if (!ValidScriptHost(host)) return writeError(w, 400, "invalid Host header");
  std::string scheme = r.headers().get("X-Forwarded-Proto") == "https" ? "https" : "http";
  LoadInstallerTemplates();
  ctemplate::TemplateDictionary dict("installer");
  dict.SetValue("COORDINATOR", Text(scheme + "://" + host));
  dict.SetValue("SOURCE_REPO", LUDRA_SOURCE_REPO);
  std::string script;
  ctemplate::ExpandTemplate(Text(key), ctemplate::DO_NOT_STRIP, &dict, &script);
  w.headers().set("Content-Type", "text/x-shellscript; charset=utf-8");
  w.set_status(200);
  (void)w.write(script);
}

}  // namespace

void installScript(const Settings&, net::Request& r, net::ResponseWriter& w) {
  ServeScript("install-coordinator", r, w);
}

void installWorkScript(const Settings&, net::Request& r, net::ResponseWriter& w) {
  ServeScript("install", r, w);
}

}  // namespace ludra::api
