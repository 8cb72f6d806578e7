// The real ludra-coordinator on a loopback port with a temporary data folder, driven over HTTP.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "e2e/coordinator_process.h"
#include "net/http_client.h"
#include "support/proc_status.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "version/version.h"

namespace ludra::e2e {
namespace {

// End-to-end tests that start the real coordinator binary (kBin) as a child process on a temporary
// data folder and drive it over HTTP, raw sockets, /proc and its own log. The CoordinatorTest
// fixture owns the folder, an HTTP client and the running process, and Start must run before Call,
// BootstrapSecret or coord_ are used. Restarting is Kill then Start again on the same folder, so
// the database and its key outlive the process. The CoordinatorCommandLine tests instead run the
// binary to completion through RunToEnd and check its exit status, stdout and stderr byte for
// byte.
const std::string kBin = LUDRA_COORDINATOR_BIN;

using ludra::testing::TempDir;
using ludra::testing::WaitUntil;

// Shared fixture: dir_ is created per test, so each test starts from an empty database unless it
// restarts the coordinator itself.
class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override { net::global_init(); }

  // Starts the coordinator on the database in the temporary folder.
  void Start(std::vector<std::string> extra = {}) {
    // The database always lives in the temporary folder; extra flags are appended after -db, and
    // the coordinator's log goes to coordinator.log beside it.
    std::vector<std::string> args{"-db", dir_.path() + "/ludra.db"};
    args.insert(args.end(), extra.begin(), extra.end());
    coord_ = CoordinatorProcess::Start(kBin, args, dir_.path() + "/coordinator.log");
    // On a failed start the whole log is printed, since the coordinator's own startup message is
    // usually the only clue.
    ASSERT_NE(coord_, nullptr) << ReadWholeFile(dir_.path() + "/coordinator.log");
  }

  // Parameters are ordered for the tests (body before token), while CoordinatorProcess::Call takes
  // the token first; keep the reordering when adding arguments. An empty host leaves the default
  // Host header, and multi-tenant tests pass a subdomain instead.
  net::ClientResponse Call(const std::string& method, const std::string& path,
                           const std::string& body = "", const std::string& token = "",
                           const std::string& host = "") {
    return coord_->Call(client_, method, path, token, body, host);
  }

  // The secret of the "BOOTSTRAP ADMIN TOKEN" line, "" when the log has none.
  std::string BootstrapSecret() {
    std::smatch m;
    std::string log = coord_->Log();
    // Static so the pattern is compiled once; capture group 1 is the secret only, without the id.
    // The date prefix and the trailing newline have to match, so a token printed anywhere but on
    // its own log line is not found.
    static const std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d BOOTSTRAP ADMIN TOKEN \(shown once\) )"
        R"(id=[0-9a-f]{16} secret=([a-z]{3}_[0-9a-f]{64})\n)");
    return std::regex_search(log, m, line) ? m[1].str() : std::string();
  }

  TempDir dir_;
  // Ten seconds bounds every fixture call, so a hung coordinator fails the test instead of
  // stalling it.
  net::HttpClient client_{std::chrono::seconds(10)};
  // Replaced on each Start; tests that restart call Kill first so two processes never share the
  // database.
  std::unique_ptr<CoordinatorProcess> coord_;
};

// Reads the event stream until a "task.created" event arrives; says when the stream opened.
std::string WatchForTaskCreated(const std::string& url, std::promise<void>& connected) {
  net::HttpClient client(std::chrono::seconds(20));
  std::string seen;
  bool told = false;
  net::ClientRequest req;
  req.url = url;
  // The sink sees the response head with each chunk. It refuses a non-200 stream, fulfils the
  // promise once when the opening comment arrives, and stops reading by returning a failure once a
  // task.created event has fully arrived.
  req.body_sink = [&](const net::ClientResponse& head, std::string_view chunk) -> Status {
    if (head.status != 200) return fail(Errc::other, "status " + std::to_string(head.status));
    seen.append(chunk);
    if (!told && seen.find(": connected\n\n") != std::string::npos) {
      told = true;
      connected.set_value();
    }
    // Enough read: end the stream from this side.
    if (seen.find("\"kind\":\"task.created\"") != std::string::npos &&
        seen.rfind("\n\n") + 2 == seen.size()) {
      return fail(Errc::other, "done");
    }
    return ok();
  };
  (void)client.send(req);
  // If the stream failed before its opening comment, the promise is still fulfilled so the test
  // thread waiting on it does not block forever; told prevents a second set_value, which would
  // throw.
  if (!told) connected.set_value();
  return seen;
}

TEST_F(CoordinatorTest, AuthOffServesTheTaskRoundTrip) {
  Start();
  std::string log = coord_->Log();
  // The startup log names the file store beside the database, the key file, single tenancy, the
  // auth warning and the final listen line with the real port.
  EXPECT_NE(log.find("file store: " + dir_.path() + "/ludra.db.blobs\n"), std::string::npos) << log;
  EXPECT_NE(log.find("secrets-at-rest: encrypted (key " + dir_.path() + "/secret.key)\n"),
            std::string::npos);
  EXPECT_NE(log.find("tenancy: single (self-hosted)\n"), std::string::npos);
  EXPECT_NE(log.find("AUTH DISABLED — endpoints are ungated. Enable --auth before remote "
                     "exposure.\n"),
            std::string::npos);
  EXPECT_NE(log.find("ludra-coordinator: db=" + dir_.path() + "/ludra.db addr=127.0.0.1:" +
                     std::to_string(coord_->port()) + " auth=false\n"),
            std::string::npos);
  // Folder permissions are part of the contract: the file store is 0755 and the secrets key 0600.
  struct stat sb {};
  ASSERT_EQ(::stat((dir_.path() + "/ludra.db.blobs").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_.path() + "/secret.key").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  auto health = Call("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");

  // The task is only created after the stream reports it is connected, otherwise the task.created
  // event could be published before anyone listens.
  std::promise<void> connected;
  auto stream = std::async(std::launch::async, WatchForTaskCreated, coord_->base_url() + "/events",
                           std::ref(connected));
  connected.get_future().wait();

  auto reg = Call("POST", "/workers/register", R"({"name":"w1","capabilities":["can-code"]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string worker = nlohmann::json::parse(reg.body)["id"];

  auto created = Call("POST", "/tasks", R"({"brief":"say hi","type":"plain"})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string task = nlohmann::json::parse(created.body)["id"];

  std::string events = stream.get();
  // rfind with position 0 is a prefix check: the stream must begin with its opening comment.
  EXPECT_EQ(events.rfind(": connected\n\n", 0), 0u) << events;
  EXPECT_NE(events.find(R"("kind":"task.created","taskId":")" + task + "\""), std::string::npos)
      << events;

  auto next = Call("GET", "/next?worker=" + worker);
  ASSERT_EQ(next.status, 200) << next.body;
  auto claimed = nlohmann::json::parse(next.body);
  EXPECT_EQ(claimed["id"], task);
  EXPECT_EQ(claimed["status"], "claimed");
  EXPECT_EQ(claimed["assignedWorker"], worker);
  // The single task is already claimed, so a second poll by the same worker finds nothing and gets
  // 204.
  EXPECT_EQ(Call("GET", "/next?worker=" + worker).status, 204);

  EXPECT_EQ(Call("POST", "/tasks/" + task + "/complete", R"({"resultRef":"hi"})").status, 204);
  auto done = Call("GET", "/tasks?status=done");
  ASSERT_EQ(done.status, 200);
  auto list = nlohmann::json::parse(done.body);
  // Exactly one done task, carrying the resultRef given on completion.
  ASSERT_EQ(list.size(), 1u) << done.body;
  EXPECT_EQ(list[0]["id"], task);
  EXPECT_EQ(list[0]["resultRef"], "hi");
}

// The threads of a process, from /proc.
using ludra::testing::ThreadCount;

// Result of OpenStream: a still-open socket and everything read up to the opening comment, so a
// test can both check the response head and keep the stream alive.
struct OpenedStream {
  int fd = -1;      // -1 on failure
  std::string got;  // the answer's head and its opening comment
};

// Opens an event stream on a raw socket and reads its opening comment.
OpenedStream OpenStream(int port) {
  // A raw socket is used so the test controls when the connection closes and can hold many streams
  // open at once without a client thread each.
  OpenedStream s;
  int fd = ConnectLoopback(port);
  if (fd < 0) return s;
  std::string req = "GET /events HTTP/1.1\r\nHost: e2e\r\n\r\n";
  // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process; a
  // short send counts as failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return s;
  }
  char buf[1024];
  while (s.got.find(": connected\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // End of file or an error before the opening comment closes the socket and returns fd -1.
    if (n <= 0) {
      ::close(fd);
      return s;
    }
    s.got.append(buf, n);
  }
  s.fd = fd;
  return s;
}

// Streams hold no thread each while they wait for events, other requests are served beside them,
// and a client that leaves ends its stream: once all have left, the coordinator's threads are back
// to what they were.
TEST_F(CoordinatorTest, StreamsHoldNoThreadAndEndWhenTheirClientsLeave) {
  Start();
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
  // One stream that comes and goes starts what streams share before anything is counted.
  OpenedStream first = OpenStream(coord_->port());
  ASSERT_GE(first.fd, 0);
  ::close(first.fd);
  // Count once the figure has held for a quarter of a second.
  int before = ThreadCount(coord_->pid());
  // Samples every 50 ms and stops after five equal readings in a row (a quarter of a second
  // steady), or after 200 samples (ten seconds) if the count never settles.
  for (int steady = 0, i = 0; steady < 5 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = ThreadCount(coord_->pid());
    steady = now == before ? steady + 1 : 0;
    before = now;
  }
  constexpr int kStreams = 20;
  std::vector<int> streams;
  for (int i = 0; i < kStreams; ++i) {
    OpenedStream s = OpenStream(coord_->port());
    ASSERT_GE(s.fd, 0);
    streams.push_back(s.fd);
    EXPECT_NE(s.got.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << s.got;
  }
  // With 20 open streams the thread count must stay below the baseline plus 10, which a thread per
  // stream would exceed.
  EXPECT_LT(ThreadCount(coord_->pid()), before + kStreams / 2);
  // A normal request is still answered while all 20 streams are held open.
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
  for (int fd : streams) ::close(fd);
  // Threads started meanwhile (a handler's, the streams' feeder) end once idle.
  EXPECT_TRUE(
      WaitUntil([&] { return ThreadCount(coord_->pid()) <= before; }, std::chrono::seconds(60)))
      << ThreadCount(coord_->pid()) << " threads, " << before << " before";
}

// Started under a low soft limit on open files, the coordinator lifts it to the hard limit.
TEST_F(CoordinatorTest, LiftsTheOpenFileLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  // With a hard limit of 256 or less, the soft limit cannot be set to 256 below the hard one, and
  // the check against "256" below would not show any lift.
  if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max <= 256) GTEST_SKIP() << "hard limit too low";
  rlimit low = mine;
  low.rlim_cur = 256;
  // The child inherits the test process's limits at start, so the soft limit is lowered just for
  // the launch and restored at once.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

  std::string limits = ReadWholeFile("/proc/" + std::to_string(coord_->pid()) + "/limits");
  size_t at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  // "Max open files" is 14 characters long, so the stream starts right after the label; its next
  // two words are the soft and hard limits in /proc/<pid>/limits.
  std::istringstream line(limits.substr(at + 14));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
}

// Out of descriptors, the coordinator says so once and serves again once connections go.
TEST_F(CoordinatorTest, SaysOnceThatItCannotAcceptAndRecovers) {
  Start();
  rlimit low{};
  // Reads the coordinator's current limit, then lowers only its soft limit to 96 while keeping the
  // hard one, so 150 idle connections exhaust its descriptors.
  ASSERT_EQ(::prlimit(coord_->pid(), RLIMIT_NOFILE, nullptr, &low), 0);
  low.rlim_cur = 96;
  ASSERT_EQ(::prlimit(coord_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  const std::string complaint = " http: accept: too many open files; retrying\n";
  auto complaints = [&] {
    std::string log = coord_->Log();
    size_t n = 0;
    // Counts every occurrence of the complaint line, searching again from one past each match.
    for (size_t at = log.find(complaint); at != std::string::npos; at = log.find(complaint, at + 1))
      ++n;
    return n;
  };
  std::vector<int> idle;
  for (int i = 0; i < 150; ++i) {
    int fd = ConnectLoopback(coord_->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return complaints() > 0; }, std::chrono::seconds(30)))
      << coord_->Log();
  // Retries go on meanwhile without another line.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(complaints(), 1u) << coord_->Log();
  for (int fd : idle) ::close(fd);
  // Once the idle sockets are closed the coordinator accepts again, and recovering adds no further
  // complaint line.
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
  EXPECT_EQ(complaints(), 1u);
}

TEST_F(CoordinatorTest, AuthOnShowsTheBootstrapTokenOnce) {
  Start({"-auth"});
  std::string secret = BootstrapSecret();
  ASSERT_FALSE(secret.empty()) << coord_->Log();

  // Health stays open with auth on, while /tasks without a bearer token gets 401 with this exact
  // body.
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
  auto refused = Call("GET", "/tasks");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "unauthorized: bearer token required\n");
  EXPECT_EQ(Call("GET", "/tasks", "", "adm_" + std::string(64, '0')).status, 401);
  EXPECT_EQ(Call("GET", "/tasks", "", secret).status, 200);

  // A second start finds the token and prints none; the first one still works.
  coord_->Kill();
  // The restart reuses the same folder, so the token stored by the first run is found and no new
  // one is printed.
  Start({"-auth"});
  EXPECT_EQ(BootstrapSecret(), "");
  EXPECT_EQ(coord_->Log().find("BOOTSTRAP"), std::string::npos);
  EXPECT_EQ(Call("GET", "/tasks", "", secret).status, 200);

  // The way back from a lost bootstrap token: every administrator token revoked in the database
  // while the coordinator is down, the next start prints a new one.
  coord_->Kill();
  {
    // The braces close the database handle before the coordinator is started again on the same
    // file.
    SQLite::Database db(dir_.path() + "/ludra.db", SQLite::OPEN_READWRITE);
    db.exec("UPDATE auth_tokens SET revoked = 1 WHERE role = 'admin'");
  }
  Start({"-auth"});
  // With every admin token revoked the next start prints a fresh bootstrap secret; the old one is
  // now refused.
  std::string again = BootstrapSecret();
  ASSERT_FALSE(again.empty()) << coord_->Log();
  EXPECT_NE(again, secret);
  EXPECT_EQ(Call("GET", "/tasks", "", secret).status, 401);
  EXPECT_EQ(Call("GET", "/tasks", "", again).status, 200);
}

// An agent session registers through a runner token named otherwise than the session, then claims
// under its worker id and writes under its session name; a user token cannot pose as the session.
TEST_F(CoordinatorTest, AgentSessionCoordinatesUnderItsOwnNamesWithAuthOn) {
  using nlohmann::json;
  Start({"-auth"});
  std::string admin = BootstrapSecret();
  ASSERT_FALSE(admin.empty()) << coord_->Log();
  // Mints a token through the admin secret; on failure it records the status and returns an empty
  // secret, so later calls fail on status rather than throwing on a missing field.
  auto mint = [&](const std::string& name, const std::string& role) {
    auto r = Call("POST", "/tokens", json{{"name", name}, {"role", role}}.dump(), admin);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).value("secret", "") : "";
  };
  std::string agent = mint("agent-box", "runner");
  std::string user = mint("alice", "user");

  // The worker registers under its own session name while authenticated by a runner token minted
  // under a different name.
  auto reg = Call("POST", "/workers/register", R"({"name":"lead"})", agent);
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string worker = json::parse(reg.body)["id"];

  auto claim =
      Call("POST", "/claims", json{{"worker", worker}, {"paths", {"src/a.cc"}}}.dump(), agent);
  ASSERT_EQ(claim.status, 200) << claim.body;
  std::string claim_id = json::parse(claim.body)["id"];
  auto sent =
      Call("POST", "/messages", R"({"sender":"lead","recipient":"all","body":"hi"})", agent);
  EXPECT_EQ(sent.status, 200) << sent.body;

  // A user token naming the session as sender is refused with 403 and this exact body.
  auto posed = Call("POST", "/messages", R"({"sender":"lead","recipient":"all"})", user);
  EXPECT_EQ(posed.status, 403);
  EXPECT_EQ(posed.body, "forbidden: may not act as \"lead\"\n");
  // The user token may not release a claim held by the agent's worker either.
  EXPECT_EQ(Call("DELETE", "/claims/" + claim_id + "?worker=" + worker, "", user).status, 403);

  // The broadcast sent to "all" appears in the user token's inbox, still attributed to the session
  // name.
  auto inbox = Call("GET", "/messages?to=alice", "", user);
  ASSERT_EQ(inbox.status, 200);
  auto messages = json::parse(inbox.body);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["sender"], "lead");
  EXPECT_EQ(Call("DELETE", "/claims/" + claim_id + "?worker=" + worker, "", agent).status, 204);
  // After the agent releases its only claim, the empty claim list is encoded as JSON null.
  EXPECT_EQ(Call("GET", "/claims", "", user).body, "null\n");
}

TEST_F(CoordinatorTest, MultiTenantModeOpensATenantPerSubdomain) {
  std::string root = dir_.path() + "/tenants";
  Start({"-tenant", "multi", "-tenant-root", root, "-domain", "ludra.test"});
  EXPECT_NE(coord_->Log().find("tenancy: MULTI (root=" + root +
                               " domain=ludra.test) — executor DISABLED (no customer code)\n"),
            std::string::npos);
  // The port in the Host header is ignored for routing; the first request for a subdomain opens
  // that tenant's database under the tenant root.
  EXPECT_EQ(Call("GET", "/healthz", "", "", "acme.ludra.test:7000").status, 200);
  EXPECT_TRUE(std::filesystem::exists(root + "/acme/ludra.db"));
  // Execute tasks are refused with 403 in multi-tenant mode, matching the executor-disabled line
  // in the log.
  auto refused = Call("POST", "/tasks", R"({"type":"execute"})", "", "acme.ludra.test");
  EXPECT_EQ(refused.status, 403) << refused.body;
}

// The files of a backups folder.
size_t CountFiles(const std::string& dir) {
  // Counts every entry of the folder; a folder that cannot be opened sets ec, so the loop does not
  // run and 0 is returned.
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

TEST_F(CoordinatorTest, MultiTenantFrontierModeIsSharedAndBackupsStayWithTheirTenant) {
  std::string root = dir_.path() + "/tenants";
  Start({"-tenant", "multi", "-tenant-root", root, "-domain", "ludra.test"});
  // The mode is trimmed before it is stored and echoed back as "off".
  auto set = Call("POST", "/frontier", R"({"mode":" off "})", "", "acme.ludra.test");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"mode\":\"off\"}\n");
  // Read through a different tenant, the same mode comes back: frontier mode is shared across
  // tenants.
  auto got = Call("GET", "/frontier", "", "", "beta.ludra.test");
  EXPECT_EQ(got.body, "{\"mode\":\"off\"}\n");

  auto acme = Call("POST", "/backup?keep=1", "", "", "acme.ludra.test");
  ASSERT_EQ(acme.status, 200) << acme.body;
  std::string acme_file = nlohmann::json::parse(acme.body)["path"].get<std::string>();
  // Each tenant's backups go to a backups folder inside that tenant's own directory.
  EXPECT_EQ(std::filesystem::path(acme_file).parent_path(), root + "/acme/backups");
  auto beta = Call("POST", "/backup?keep=1", "", "", "beta.ludra.test");
  ASSERT_EQ(beta.status, 200) << beta.body;
  // With keep=1 the second tenant ends with exactly one backup, while the first tenant's file is
  // untouched.
  EXPECT_EQ(CountFiles(root + "/beta/backups"), 1u);
  EXPECT_TRUE(std::filesystem::exists(acme_file));  // another tenant's retention left it alone
}

TEST_F(CoordinatorTest, OnlyAnAdministratorsBackupPrunesBelowTheDefault) {
  Start({"-auth"});
  std::string admin = BootstrapSecret();
  ASSERT_FALSE(admin.empty()) << coord_->Log();
  auto minted = Call("POST", "/tokens", R"({"name":"dev","role":"user"})", admin);
  ASSERT_EQ(minted.status, 200) << minted.body;
  std::string user = nlohmann::json::parse(minted.body)["secret"].get<std::string>();

  std::string folder = dir_.path() + "/backups";
  // A user's keep=1 does not prune below the default, so three backups give three files.
  for (int i = 0; i < 3; ++i) {
    auto w = Call("POST", "/backup?keep=1", "", user);
    ASSERT_EQ(w.status, 200) << w.body;
  }
  EXPECT_EQ(CountFiles(folder), 3u);
  // An administrator's keep=1 prunes the administrators' rotation to one copy; the users' own
  // backups rotate apart and stay.
  for (int i = 0; i < 2; ++i) {
    auto w = Call("POST", "/backup?keep=1", "", admin);
    ASSERT_EQ(w.status, 200) << w.body;
  }
  // Two administrator backups with keep=1 leave one admin copy beside the user's three: 3 + 1 = 4.
  EXPECT_EQ(CountFiles(folder), 4u);
}

// Runs the program to its end with these arguments (and no others).
proc::Outcome RunToEnd(const std::vector<std::string>& args, const std::string& dir = "") {
  // argv[0] is the coordinator binary, followed only by the given arguments, so no -db is implied.
  std::vector<std::string> argv{kBin};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  // stderr is kept apart from stdout so tests can check each stream exactly; the 30-second timeout
  // bounds a run that would otherwise serve forever.
  opts.merge_stderr = false;
  opts.dir = dir;
  opts.timeout = std::chrono::seconds(30);
  auto out = proc::run(argv, opts);
  // A failed launch is recorded as a test failure and a default Outcome is returned, so the
  // caller's checks still run.
  EXPECT_TRUE(out) << out.error().message;
  return out ? *out : proc::Outcome{};
}

// One coordinator per database file: a second one on the same -db, or on any other name of the
// same file (a symbolic link, a hard link, "./" in the path, a folder reached through a link),
// refuses to start, names the first one's process, and leaves the first serving.
TEST_F(CoordinatorTest, ASecondCoordinatorOnTheSameDatabaseRefusesToStart) {
  Start();
  auto created = Call("POST", "/tasks", R"({"brief":"queued through the first"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string db = dir_.path() + "/ludra.db";
  // Three other names for the same file: a symbolic link, a hard link and a link to the whole
  // folder.
  TempDir other;
  std::filesystem::create_symlink(db, other.path() + "/link.db");
  std::filesystem::create_hard_link(db, other.path() + "/hard.db");
  std::filesystem::create_directory_symlink(dir_.path(), other.path() + "/alias");
  for (const std::string& name : {db, other.path() + "/link.db", other.path() + "/hard.db",
                                  dir_.path() + "/./ludra.db", other.path() + "/alias/ludra.db"}) {
    SCOPED_TRACE(name);
    // Port 0 avoids any clash with the first coordinator's port, so a refusal can only come from
    // the database being held.
    auto out = RunToEnd({"-db", name, "-addr", "127.0.0.1:0"});
    EXPECT_EQ(out.exit_status, 1) << out.errors;
    EXPECT_NE(out.errors.find("is in use by another coordinator"), std::string::npos) << out.errors;
    // The refusal must name the first coordinator's pid.
    EXPECT_NE(out.errors.find("held by pid " + std::to_string(coord_->pid())), std::string::npos)
        << out.errors;
  }
  // The first coordinator keeps serving after all five refused starts.
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
  EXPECT_EQ(Call("GET", "/tasks").status, 200);
}

TEST(CoordinatorCommandLine, VersionWordsPrintTheLineFirst) {
  // The version word is recognised as a plain argument, as -db's value and after an undefined
  // flag, and in each case the version line alone goes to stdout with exit status 0.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-version"}, {"version"}, {"-db", "version"}, {"-nope", "version"}}) {
    auto out = RunToEnd(args);
    EXPECT_EQ(out.exit_status, 0) << args.back();
    EXPECT_EQ(out.output, version::Line() + "\n");
    EXPECT_EQ(out.errors, "");
  }
}

// The exact usage text the binary prints after "Usage of <binary>:"; any change to a flag or its
// help text must be made here too, since it is compared byte for byte.
const char* const kUsage = R"(  -addr string
    	address the HTTP server listens on (default ":7000")
  -allow-loopback-endpoints
    	let the gateway, chat proxy and sign-on reach endpoints on this machine (single-machine trials and tests; never with runners you do not trust)
  -allow-signup
    	open self-service account registration (POST /signup); default admin-provisioned only
  -auth
    	enforce token/role auth on all endpoints (required before remote exposure)
  -blobs string
    	directory for the file store (default: <db>.blobs beside the database, or <db-dir>/blobs where that one is already this database's; point at a NAS mount for capacity)
  -db string
    	path to the SQLite database file (default "ludra.db")
  -disk-reserve-mib int
    	free space in MiB kept on the database's and the file store's disks for claims, completions and the audit: uploads, new tasks and backups that would take it are refused (507) (default 128)
  -domain string
    	multi: base domain for subdomain tenant routing (e.g. ludra.example.com)
  -https-only
    	browsers reach this coordinator over https only (a TLS proxy in front): session cookies carry Secure; without it they do when a proxy on this machine sends X-Forwarded-Proto: https
  -max-relayed-per-endpoint int
    	chat calls in flight to one model endpoint at once; past it a call is answered 503 (bounds a loop through a hop that drops the relay mark) (default 64)
  -party-disk-mib int
    	disk space in MiB one user or token may fill with uploads, and apart from them with its kept backups (its oldest go first); an upload past it is refused (507); administrators are not bound (0: no bound) (default 4096)
  -rate-limit int
    	max requests/minute per credential-or-IP (0 disables); protects against floods/brute-force (default 1200)
  -runner-bin string
    	ludra-runner binary to serve for runner self-update (default: alongside this binary)
  -tenant string
    	tenancy: single (self-hosted) | multi (shared host, per-subdomain tenants) (default "single")
  -tenant-root string
    	multi: directory holding per-tenant DBs
  -tracker-brief-max-bytes int
    	longest brief a tracker item makes, in bytes; a longer title is cut and the brief says so (default 65536)
  -update-interval duration
    	how often to check the update channel (default 24h0m0s)
  -update-now
    	check the update channel once, apply if newer, then exit (does not start the server)
  -update-url string
    	self-update channel base URL serving /manifest and /binary (e.g. http://peer-coordinator:7080/update or https://dist.example.com/ludra). Empty disables.
  -work-bin string
    	ludra-work binary to distribute at /update/work/* (default: alongside this binary if present)
)";

TEST(CoordinatorCommandLine, OptionErrorsPrintTheUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  // Each bad option prints its complaint line, then the full usage on stderr, and exits with
  // status 2.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--db"}, "flag needs an argument: -db"},
      {{"-rate-limit", "lots"}, R"(invalid value "lots" for flag -rate-limit: parse error)"},
      {{"-update-interval=soon"}, R"(invalid value "soon" for flag -update-interval: parse error)"},
      {{"-auth=maybe"}, R"(invalid boolean value "maybe" for -auth: parse error)"},
  };
  std::string usage = "Usage of " + kBin + ":\n" + kUsage;
  for (const Case& c : cases) {
    auto out = RunToEnd(c.args);
    EXPECT_EQ(out.exit_status, 2) << c.complaint;
    EXPECT_EQ(out.errors, c.complaint + "\n" + usage);
    EXPECT_EQ(out.output, "");
  }
  // -h prints the usage alone on stderr, without a complaint line, and exits 0.
  auto help = RunToEnd({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.errors, usage);
}

TEST(CoordinatorCommandLine, FatalStartUpFailuresLogOneLineAndExit1) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the line after its date and time
  };
  // Each case is appended after the base arguments, so its -db or -addr replaces the earlier one;
  // e.g. "-addr :70000" is the address that fails to listen.
  const Case cases[] = {
      {{"-tenant", "multi"}, "--tenant multi requires --tenant-root"},
      {{"-db", dir.path() + "/missing/ludra.db"}, "open store: "},
      {{"-blobs", dir.path() + "/ludra.db"}, "blob dir \"" + dir.path() + "/ludra.db\": "},
      {{"-addr", ":70000"}, "serve: listen tcp :70000: port 70000 is out of range (0 to 65535)"},
      {{"-addr", ":99999999999999999999"},
       "serve: listen tcp :99999999999999999999: port 99999999999999999999 is out of range (0 to "
       "65535)"},
  };
  for (const Case& c : cases) {
    // A fresh folder per run is not needed: every case fails before serving.
    std::vector<std::string> args{"-db", dir.path() + "/ludra.db", "-addr", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto out = RunToEnd(args);
    // Takes the last line: for "a\nb\n" (size 4) rfind searches from index 2, finds 1, and
    // substr(2) gives "b\n"; with a single line rfind finds nothing and npos + 1 wraps to 0, so
    // the whole text is kept.
    std::string last = out.errors.substr(out.errors.rfind('\n', out.errors.size() - 2) + 1);
    static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(last, m, stamped)) << out.errors;
    EXPECT_EQ(out.exit_status, 1) << out.errors;
    // A prefix match, since some messages end with operating-system error text that differs
    // between systems.
    EXPECT_EQ(m[1].str().rfind(c.message, 0), 0u) << out.errors;
  }
  // The tenancy failure comes after the file store and the key were set up.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/ludra.db.blobs"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/secret.key"));
}

// -update-now without a channel checks nothing and ends before serving.
TEST(CoordinatorCommandLine, BareDatabaseNameKeepsItsFilesInTheWorkingFolder) {
  TempDir dir;
  // No -db is given, so the default database name is relative and is resolved in the working
  // folder set here.
  auto out = RunToEnd({"-update-now"}, dir.path());
  EXPECT_EQ(out.exit_status, 0) << out.errors;
  EXPECT_TRUE(out.errors.ends_with(" update: already up to date\n")) << out.errors;
  for (const char* name : {"ludra.db", "ludra.db.blobs", "secret.key"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/" + name)) << name;
  }
  // The log shows the relative names, not absolute paths.
  EXPECT_NE(out.errors.find("file store: ludra.db.blobs\n"), std::string::npos) << out.errors;
  EXPECT_NE(out.errors.find("secrets-at-rest: encrypted (key secret.key)\n"), std::string::npos);
}

}  // namespace
}  // namespace ludra::e2e
