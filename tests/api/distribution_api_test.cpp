/*
 * Tests the coordinator's routes that serve the runner, update and work executables as JSON
 * manifests, streamed downloads and install scripts. Each test points the server at executables
 * that Put writes into the test directory, then drives routes() or handler() through Get or Serve
 * and checks status, headers and body on the RecordingWriter. The served files are shell scripts
 * from VersionScript, so each version probe appends a line to a counter file that Runs counts.
 * SetMTime moves a file's modification time, which the tests expect the server to use for its
 * probe and hash caches, for Last-Modified and for conditional requests. FileHashesForTest counts
 * hash computations, which separates a cached hash from a fresh one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/binary_hash.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/timefmt.h"

namespace ludra::api::testing {
namespace {

// A served executable: prints its version line, and counts its "--version" runs in a file.
std::string VersionScript(const std::string& counter, const std::string& line, int status = 0) {
  // The counter line is appended before the version is echoed, so each run adds one
  // newline-terminated line even when the exit status is nonzero. The counter path and the line
  // sit inside single quotes, so neither may contain a quote.
  return "#!/bin/sh\necho run >>'" + counter + "'\necho '" + line + "'\nexit " +
         std::to_string(status) + "\n";
}

// Helpers over ApiTest for writing served executables with a fixed time, counting probe runs and
// issuing requests to routes(). The auth test instead goes through handler().
class DistributionTest : public ApiTest {
 protected:
  // Writes an executable at name with the content and modification time given.
  std::string Put(const std::string& name, const std::string& content, int64_t mtime = kMTime) {
    std::string path = dir() + "/" + name;
    EXPECT_TRUE(fs::write_file(path, content, 0755));
    ::chmod(path.c_str(), 0755);
    // The time is set last because writing the file changes it. Every file starts at kMTime, so
    // headers can be compared with http_date(kMTime).
    SetMTime(path, mtime);
    return path;
  }
  static void SetMTime(const std::string& path, int64_t mtime) {
    // Access and modification times get the same whole second with zero nanoseconds, so a
    // second-resolution HTTP date of kMTime compares equal to the file's time.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  int Runs(const std::string& counter) {
    auto text = fs::read_file(counter);
    // A counter file that was never created means the script never ran: zero probes.
    if (!text) return 0;
    int n = 0;
    for (char c : *text) n += c == '\n';
    return n;
  }
  // Builds a request with the given method and headers and an empty body, served by routes().
  RecordingWriter Get(const std::string& target,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> h = {},
                      const std::string& method = "GET") {
    return Serve(routes(), MakeRequest(method, target, "", h));
  }

  // Fixed base time; tests add 60, 100 or 200 seconds to make a change the server can see.
  static constexpr int64_t kMTime = 1700000000;
};

// Each of the six routes answers 404 with a body naming the unset binary. The work routes also
// report the update binary as not configured.
TEST_F(DistributionTest, UnconfiguredExecutablesAnswer404) {
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/runner/version", "runner binary not configured\n"},
      {"/runner/binary", "runner binary not configured\n"},
      {"/update/manifest", "update binary not configured\n"},
      {"/update/binary", "update binary not configured\n"},
      {"/update/work/manifest", "update binary not configured\n"},
      {"/update/work/binary", "update binary not configured\n"},
  };
  for (const auto& c : cases) {
    auto w = Get(c.target);
    EXPECT_EQ(w.status(), 404) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

// All three routes serve the same content, so one hash fits every manifest. The JSON has sha256
// before version and ends with a newline.
TEST_F(DistributionTest, ManifestsCarryTheHashAndTheProbedVersion) {
  std::string counter = dir() + "/runs";
  std::string content = VersionScript(counter, "0.1.0+7.abcdef1");
  std::string sum = crypto::sha256_hex(content);
  server().SetRunnerBinary(Put("ludra-runner", content));
  server().SetUpdateBinary(Put("ludra-coordinator", content));
  server().SetWorkBinary(Put("ludra-work", content));
  for (std::string target : {"/runner/version", "/update/manifest", "/update/work/manifest"}) {
    auto w = Get(target);
    EXPECT_EQ(w.status(), 200) << target;
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), R"({"sha256":")" + sum +
                            R"(","version":"0.1.0+7.abcdef1"})"
                            "\n")
        << target;
  }
}

TEST_F(DistributionTest, TheVersionProbeIsCachedByModificationTime) {
  struct Case {
    std::string name;
    int status;
    // A probe that exits 0 reports its printed line. One that exits 1 reports the first 12 hex
    // characters of the content's sha256.
    std::string want_version;  // "" : the hash prefix
  } cases[] = {
      {"prints its version", 0, "0.1.0+3.abcdef1"},
      {"fails", 1, ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own counter and file, so the first case's runs never count toward the
    // second.
    std::string counter = dir() + "/runs-" + std::to_string(c.status);
    std::string content = VersionScript(counter, "0.1.0+3.abcdef1", c.status);
    std::string path = Put("probe-" + std::to_string(c.status), content);
    server().SetUpdateBinary(path);
    std::string want =
        c.want_version.empty() ? crypto::sha256_hex(content).substr(0, 12) : c.want_version;
    // Two requests with an unchanged time must share a single probe.
    for (int i = 0; i < 2; ++i) {
      auto w = Get("/update/manifest");
      EXPECT_EQ(w.json()["version"], want) << c.name;
    }
    EXPECT_EQ(Runs(counter), 1) << c.name << ": a failed probe is cached too";
    // Moving the time 60 seconds ahead without touching the content forces one more probe.
    SetMTime(path, kMTime + 60);
    (void)Get("/update/manifest");
    EXPECT_EQ(Runs(counter), 2) << c.name << ": a new modification time probes again";
  }
}

// The executables are hashed once per version of the file, not once per request: a manifest and
// downloads of an unchanged file read it no more, and any change of the file (replaced, written
// in place, its time changed) gives the hash of what it holds now.
TEST_F(DistributionTest, TheHashIsComputedOncePerChangeOfTheFile) {
  std::string path = Put("ludra-coordinator", VersionScript(dir() + "/runs", "0.1.0+1.aaaaaaa"));
  server().SetUpdateBinary(path);
  // Four observations of the hash: a manifest, two downloads and another manifest. Each must equal
  // the hash of the current content.
  auto served_hashes = [&] {
    std::vector<std::string> got;
    got.push_back(Get("/update/manifest").json()["sha256"]);
    for (int i = 0; i < 2; ++i) got.push_back(Get("/update/binary").header("X-Ludra-Sha256"));
    got.push_back(Get("/update/manifest").json()["sha256"]);
    return got;
  };
  struct Change {
    std::string name;
    std::function<std::string()> apply;  // changes the file, returns what it holds then
  };
  // Changes run in order on the same path, each starting from the state the last one left. "first
  // served" pays the initial hash; "unchanged" must pay none.
  const std::vector<Change> changes = {
      {"first served", [&] { return *fs::read_file(path); }},
      {"unchanged", [&] { return *fs::read_file(path); }},
      {"replaced by another file",
       [&] {
         std::string content = VersionScript(dir() + "/runs", "0.1.0+2.bbbbbbb");
         // The new file has the same size and the same kMTime as the one it replaces, so the
         // change shows only in its being a different file.
         std::string fresh = Put("fresh", content);
         EXPECT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
         return content;
       }},
      {"written in place, same size, new time",
       [&] {
         std::string content = VersionScript(dir() + "/runs", "0.1.0+3.ccccccc");
         // Truncating and rewriting content of equal length keeps the size and the file. Only the
         // time set below, kMTime plus 100, and the bytes differ.
         Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
         EXPECT_EQ(::write(fd.get(), content.data(), content.size()),
                   static_cast<ssize_t>(content.size()));
         SetMTime(path, kMTime + 100);
         return content;
       }},
      {"only its time changed",
       [&] {
         // The content stays the same, yet a new time must still cost one hash, which comes out
         // the same as before.
         SetMTime(path, kMTime + 200);
         return *fs::read_file(path);
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    std::string want = crypto::sha256_hex(c.apply());
    // The hash count is read before serving, so the difference covers only this change's four
    // requests.
    size_t before = FileHashesForTest();
    for (const std::string& got : served_hashes()) EXPECT_EQ(got, want);
    // Every change except "unchanged" costs exactly one hash across the four requests. "first
    // served" counts one because nothing was hashed before it.
    EXPECT_EQ(FileHashesForTest() - before, c.name == "unchanged" ? 0u : 1u);
  }
}

TEST_F(DistributionTest, ADeletedFileIs500OnBothRoutes) {
  std::string path = Put("ludra-work", "x");
  server().SetWorkBinary(path);
  // The file is removed after it is configured, so both routes must report the open error as a
  // 500.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  for (std::string target : {"/update/work/manifest", "/update/work/binary"}) {
    auto w = Get(target);
    EXPECT_EQ(w.status(), 500) << target;
    EXPECT_EQ(w.body(), "open " + path + ": no such file or directory\n") << target;
  }
}

TEST_F(DistributionTest, BinariesStreamWithTheirHashHeader) {
  // 3 MiB plus 17 bytes forces a download written in several pieces, the last one partial. The
  // bytes vary, so a misplaced piece changes the body.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  std::string sum = crypto::sha256_hex(content);
  server().SetRunnerBinary(Put("ludra-runner", content));
  server().SetUpdateBinary(Put("ludra-coordinator", content));
  struct Case {
    std::string target, hash_header;
  } cases[] = {{"/runner/binary", "X-Runner-Sha256"}, {"/update/binary", "X-Ludra-Sha256"}};
  for (const auto& c : cases) {
    auto w = Get(c.target);
    EXPECT_EQ(w.status(), 200) << c.target;
    EXPECT_TRUE(w.streamed()) << c.target;
    EXPECT_GT(w.writes(), 1) << c.target << ": written in pieces, not as one buffer";
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes of body.
    EXPECT_TRUE(w.body() == content) << c.target;
    EXPECT_EQ(w.header(c.hash_header), sum) << c.target;
    EXPECT_EQ(w.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(w.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(w.header("Last-Modified"), timefmt::http_date(kMTime));

    // HEAD carries the full Content-Length of a GET but no body.
    auto head = Get(c.target, {}, "HEAD");
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.body(), "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(content.size()));
  }
}

TEST_F(DistributionTest, RangesAndConditionalRequests) {
  // With ten bytes the offsets are easy to read. "bytes=-2" is the last two, 8-9/10, and an end
  // past the file is clamped to 9.
  const std::string content = "0123456789";
  server().SetWorkBinary(Put("ludra-work", content));
  const std::string sum = crypto::sha256_hex(content);
  const std::string at = timefmt::http_date(kMTime);
  // Ten seconds before the file's time: stale for If-Range, older than the file for the
  // If-Modified-Since and If-Unmodified-Since cases.
  const std::string before = timefmt::http_date(kMTime - 10);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;           // "" with a 304/412
    std::string content_range;  // expected header, "" when absent
  } cases[] = {
      {"whole", {}, 200, content, ""},
      {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"end past the file", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"start past the file",
       {{"Range", "bytes=10-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10"},
      {"reversed", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "bytes */10"},
      {"other unit", {{"Range", "items=0-2"}}, 416, "invalid range\n", "bytes */10"},
      {"if-range matches", {{"Range", "bytes=0-1"}, {"If-Range", at}}, 206, "01", "bytes 0-1/10"},
      {"if-range stale", {{"Range", "bytes=0-1"}, {"If-Range", before}}, 200, content, ""},
      {"not modified", {{"If-Modified-Since", at}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", before}}, 200, content, ""},
      {"unmodified since fails", {{"If-Unmodified-Since", before}}, 412, "", ""},
      {"unmodified since holds", {{"If-Unmodified-Since", at}}, 200, content, ""},
  };
  for (const auto& c : cases) {
    net::Request r = MakeRequest("GET", "/update/work/binary");
    for (const auto& [k, v] : c.headers) r.headers().set(k, v);
    auto w = Serve(routes(), r);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.header("Content-Range"), c.content_range) << c.name;
    // On 200 and 206 the hash header is the whole file's hash, while Content-Length is the length
    // of the part sent.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(w.header("X-Ludra-Sha256"), sum) << c.name << ": the whole file's hash";
      EXPECT_EQ(w.header("Content-Length"), std::to_string(c.body.size())) << c.name;
    }
  }
}

TEST_F(DistributionTest, SeveralRangesAreOneMultipartAnswer) {
  server().SetWorkBinary(Put("ludra-work", "0123456789"));
  auto w = Get("/update/work/binary", {{"Range", "bytes=0-1,6-8"}});
  ASSERT_EQ(w.status(), 206);
  std::string type = w.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is everything after the first '=' in Content-Type.
  std::string boundary = type.substr(type.find('=') + 1);
  // Each part has its own Content-Range and Content-Type, lines end in CRLF, and the body closes
  // with the boundary followed by "--".
  EXPECT_EQ(w.body(), "--" + boundary +
                          "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: "
                          "application/octet-stream\r\n\r\n01\r\n--" +
                          boundary +
                          "\r\nContent-Range: bytes 6-8/10\r\nContent-Type: "
                          "application/octet-stream\r\n\r\n678\r\n--" +
                          boundary + "--\r\n");
  // Content-Length covers the whole multipart body, boundaries included.
  EXPECT_EQ(w.header("Content-Length"), std::to_string(w.body().size()));
}

// With auth on, the update manifest and the install script answer without a token. The runner
// version answers 401 until the request carries a bearer token.
TEST_F(DistributionTest, TheRunnerChannelNeedsARunnerTokenTheOthersNone) {
  server().SetAuth(true);
  std::string content = VersionScript(dir() + "/runs", "0.1.0+1.abcdef1");
  server().SetRunnerBinary(Put("ludra-runner", content));
  server().SetUpdateBinary(Put("ludra-coordinator", content));
  EXPECT_EQ(Serve(handler(), MakeRequest("GET", "/update/manifest")).status(), 200);
  EXPECT_EQ(Serve(handler(), MakeRequest("GET", "/install-work.sh", "", {{"Host", "h"}})).status(),
            200);
  EXPECT_EQ(Serve(handler(), MakeRequest("GET", "/runner/version")).status(), 401);
  auto token = st().CreateToken("r", "runner", "");
  ASSERT_TRUE(token);
  net::Request r = MakeRequest("GET", "/runner/version");
  // The created token's secret is sent as the bearer.
  EXPECT_EQ(Serve(handler(), WithBearer(r, token->secret)).status(), 200);
}

TEST_F(DistributionTest, ScriptsCarryTheCoordinatorsAddress) {
  struct Case {
    // X-Forwarded-Proto selects https only when it is exactly "https"; "HTTPS" still yields http.
    // Bracketed IPv6, a trailing dot and underscores are accepted.
    std::string host, proto, coordinator;
  } cases[] = {
      {"10.0.0.5:7000", "", "http://10.0.0.5:7000"},
      {"coord.example.com", "https", "https://coord.example.com"},
      {"coord.example.com", "HTTPS", "http://coord.example.com"},
      {"[::1]:7080", "", "http://[::1]:7080"},
      {"localhost.", "", "http://localhost."},
      // "_" is usual in names inside private networks.
      {"build_host.corp:7000", "", "http://build_host.corp:7000"},
      {"_coord.lan", "", "http://_coord.lan"},
  };
  for (const auto& c : cases) {
    for (std::string target : {"/install.sh", "/install-work.sh"}) {
      net::Request r = MakeRequest("GET", target, "", {{"Host", c.host}});
      if (!c.proto.empty()) r.headers().set("X-Forwarded-Proto", c.proto);
      auto w = Serve(routes(), r);
      EXPECT_EQ(w.status(), 200) << c.host << " " << target;
      EXPECT_EQ(w.header("Content-Type"), "text/x-shellscript; charset=utf-8");
      // The script must embed the coordinator's address followed by "/install".
      EXPECT_NE(w.body().find(c.coordinator + "/install"), std::string::npos)
          << c.host << " " << target;
      // A leftover "{{" would mean a template placeholder went unfilled.
      EXPECT_EQ(w.body().find("{{"), std::string::npos) << target << ": nothing left unfilled";
    }
  }
}

// Nothing a request sends may change what a script runs: only a host name or address with an
// optional port fills it in.
TEST_F(DistributionTest, AHostThatIsNotAHostIsRefused) {
  // Each is refused: empty, shell characters, spaces, an empty or out-of-range port, two colons, a
  // leading hyphen, a backslash, percent, bad brackets, a path, quotes, user information and
  // double dots. Underscore names fail when they carry any of these.
  const std::string hosts[] = {
      "",           "evil'$(id)'", "a b",   "host;reboot", "host:",  "host:99999", "host:7000:1",
      "-x.example", "h\\x",        "100%",  "[::1]x",      "[::1]:", "[zz::1]",    "host/../x",
      "a\"b",       "a_b:x",       "a_b/c", "a_b`id`",     "u@a_b",  "a_b..c",
  };
  for (const auto& host : hosts) {
    for (std::string target : {"/install.sh", "/install-work.sh"}) {
      net::Request r = MakeRequest("GET", target);
      // Host is set after MakeRequest so an empty value is sent as given.
      r.headers().set("Host", host);
      auto w = Serve(routes(), r);
      EXPECT_EQ(w.status(), 400) << "[" << host << "] " << target;
      EXPECT_EQ(w.body(), "invalid Host header\n");
    }
  }
}

}  // namespace
}  // namespace ludra::api::testing
