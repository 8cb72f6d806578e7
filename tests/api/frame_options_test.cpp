// What the coordinator tells its HTTP frame, over a real socket: the health route answered on the
// loops, and the frame's refusals counted against their client's rate limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_test_util.h"
#include "api/handler.h"
#include "api/party.h"
#include "net/http_client.h"
#include "net/raw_conn.h"
#include "net/server.h"
#include "support/wait.h"

namespace ludra::api::testing {
namespace {

class FrameOptionsTest : public ApiTest {
 protected:
  // The frame goes before the server whose layers and options it uses.
  void TearDown() override {
    frame_.reset();
    ApiTest::TearDown();
  }
  void Serve() {
    net::global_init();
    net::ServerOptions options;
    server().FrameOptions(options);
    frame_ = std::make_unique<net::Server>(handler(), options);
    ASSERT_TRUE(frame_->listen("127.0.0.1:0"));
  }
  std::string Exchange(const std::string& raw) {
    net::RawConn c(frame_->port());
    c.send(raw);
    return c.read_all();
  }
  std::unique_ptr<net::Server> frame_;
};

// Malformed requests draw on their address's bucket: once it is empty, that address's next
// request is refused with 429, while the health route still answers.
TEST_F(FrameOptionsTest, RefusalsCountAgainstTheRateLimit) {
  server().SetAuth(true);
  server().SetRateLimit(60);  // a bucket of 20
  Serve();
  for (int i = 0; i < 20; ++i) {
    std::string answer = Exchange("GARBAGE\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << i << ": " << answer;
  }
  std::string over = Exchange("GARBAGE\r\n\r\n");
  EXPECT_TRUE(over.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << over;
  EXPECT_NE(over.find("\r\nRetry-After: 1\r\n"), std::string::npos) << over;
  std::string next = Exchange("GET /workers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(next.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << next;
  EXPECT_TRUE(next.ends_with("\r\n\r\nrate limit exceeded\n")) << next;

  std::string health = Exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_NE(health.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\n{\"ok\":true}")) << health;
}

// The shares see the client a trusted proxy on this machine forwards, an IPv6 client by its /64,
// and a fleet joined with one token as a party per machine; small forms take a few KiB.
TEST_F(FrameOptionsTest, SharesSeeTheClientAndItsParty) {
  net::ServerOptions options;
  server().FrameOptions(options);
  auto req = [](std::string_view ip, std::string_view forwarded, std::string_view auth) {
    net::Request r("GET", "/tasks");
    r.set_remote(std::string(ip), 40000);
    if (!forwarded.empty()) r.headers().set("X-Forwarded-For", forwarded);
    if (!auth.empty()) r.headers().set("Authorization", auth);
    return r;
  };
  struct Case {
    const char* ip;
    const char* forwarded;
    const char* client;
  };
  const Case clients[] = {
      {"127.0.0.1", "198.51.100.7", "198.51.100.7"},  // behind the loopback proxy
      {"::1", "2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"203.0.113.5", "198.51.100.7", "203.0.113.5"},  // not our proxy: its header is the client's
      {"2001:db8:9:9:1::1", "", "2001:db8:9:9::/64"},
  };
  for (const Case& c : clients) {
    EXPECT_EQ(options.client_of(req(c.ip, c.forwarded, "")), c.client) << c.ip;
  }
  // A credential never authenticated counts for nothing: the request is its address's.
  EXPECT_EQ(options.principal_of(req("203.0.113.5", "", "Bearer fleet")).principal, "");
  EXPECT_EQ(options.principal_of(req("203.0.113.5", "", "")).principal, "");
  // Once authenticated, one runner token is a party per machine, the same party on each of a
  // machine's connections, and all its machines one group.
  records::Principal fleet;
  fleet.id = "fleet-id";
  fleet.role = "runner";
  Parties().Learn("fleet", fleet, "");
  net::RequestParty one = options.principal_of(req("127.0.0.1", "198.51.100.7", "Bearer fleet"));
  net::RequestParty again = options.principal_of(req("127.0.0.1", "198.51.100.7", "Bearer fleet"));
  net::RequestParty other = options.principal_of(req("127.0.0.1", "198.51.100.8", "Bearer fleet"));
  EXPECT_EQ(one.principal, again.principal);
  EXPECT_NE(one.principal, other.principal);
  EXPECT_FALSE(one.group.empty());
  EXPECT_EQ(one.group, other.group);
  // A person's token is one party on every address, with no group.
  records::Principal person;
  person.id = "person-id";
  person.role = "user";
  Parties().Learn("person", person, "");
  net::RequestParty first = options.principal_of(req("198.51.100.9", "", "Bearer person"));
  for (int i = 1; i < 44; ++i) {
    std::string ip = "198.51.100." + std::to_string(9 + i);
    net::RequestParty p = options.principal_of(req(ip, "", "Bearer person"));
    EXPECT_EQ(p.principal, first.principal) << ip;
    EXPECT_EQ(p.group, "") << ip;
  }
  // A credential that stopped authenticating counts for nothing again.
  Parties().Forget("person");
  EXPECT_EQ(options.principal_of(req("198.51.100.9", "", "Bearer person")).principal, "");

  EXPECT_EQ(options.body_limit("POST", "/login"), kSmallFormBytes);
  EXPECT_EQ(options.body_limit("POST", "/signup"), kSmallFormBytes);
  EXPECT_EQ(options.body_limit("POST", "/tasks"), 0u);
  EXPECT_EQ(options.body_limit("POST", "/nowhere"), 0u);
}

// Anonymous addresses trickling sign-in bodies hold no more than their share: a sign-in body
// larger than a form is refused from its head, each address has few bodies read at once, and
// another client's task and sign-in are served meanwhile.
TEST_F(FrameOptionsTest, TrickledSignInBodiesLeaveOthersServed) {
  Serve();
  std::string refused =
      Exchange("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << refused;

  std::vector<std::unique_ptr<net::RawConn>> crowd;
  for (int address = 2; address <= 10; ++address) {
    std::string source = "127.0.1." + std::to_string(address);
    // Past their address's few, they wait for its bodies to end, then are refused.
    for (int i = 0; i < 60; ++i) {
      auto c = std::make_unique<net::RawConn>(frame_->port(), source.c_str());
      std::string declared = i % 3 == 0 ? "8388608" : "4096";
      c->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + declared + "\r\n\r\n{");
      crowd.push_back(std::move(c));
    }
  }
  net::RawConn task(frame_->port(), "127.0.2.1");
  std::string brief = R"({"brief":"b","type":"prompt"})";
  task.send("POST /tasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
            std::to_string(brief.size()) + "\r\n\r\n" + brief);
  std::string created = task.read_all();
  EXPECT_TRUE(created.starts_with("HTTP/1.1 200 OK\r\n")) << created;
  net::RawConn login(frame_->port(), "127.0.2.2");
  std::string form = R"({"username":"nobody","password":"wrong"})";
  login.send("POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
             std::to_string(form.size()) + "\r\n\r\n" + form);
  std::string answer = login.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
  EXPECT_FALSE(answer.starts_with("HTTP/1.1 503")) << answer;
}

// A client from source that takes almost nothing in: the smallest receive buffer there is.
std::unique_ptr<net::RawConn> NonReader(int port, const char* source) {
  auto c = std::make_unique<net::RawConn>(net::RawConn::Unconnected{});
  int small = 1;
  setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(c->fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) c->connect(port);
  return c;
}

// One party's slow readers of the status page and the web app, on a long board with one big
// brief, hold no more than the places anonymous parties may take (the rest are refused at once),
// and another party's task is taken meanwhile.
TEST_F(FrameOptionsTest, SlowReadersOfThePagesHoldTheirShare) {
  for (int i = 0; i < 2000; ++i) {
    records::Task t;
    t.brief = i == 0 ? std::string(4 << 20, 'b') : "task " + std::to_string(i);
    t.type = "prompt";
    ASSERT_TRUE(st().CreateTask(t));
  }
  Serve();
  for (const char* path : {"/status", "/app?worker=me"}) {
    SCOPED_TRACE(path);
    std::vector<std::unique_ptr<net::RawConn>> crowd;
    for (int i = 0; i < 40; ++i) {
      crowd.push_back(NonReader(frame_->port(), "127.0.1.2"));
      crowd.back()->send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::map<std::string, int> statuses;
    for (auto& c : crowd) {
      std::string got = c->read_until("\r\n");
      ++statuses[got.substr(0, std::min<size_t>(got.size(), 12))];
    }
    EXPECT_EQ(statuses["HTTP/1.1 200"] + statuses["HTTP/1.1 503"] + statuses["HTTP/1.1 429"], 40);
    // Anonymous parties hold 16 places together, a quarter of them kept for addresses holding none.
    EXPECT_LE(statuses["HTTP/1.1 200"], 12);
    net::RawConn task(frame_->port(), "127.0.2.1");
    std::string brief = R"({"brief":"b","type":"prompt"})";
    task.send("POST /tasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
              std::to_string(brief.size()) + "\r\n\r\n" + brief);
    std::string created = task.read_all();
    EXPECT_TRUE(created.starts_with("HTTP/1.1 200 OK\r\n")) << created;
  }
}

using namespace std::chrono_literals;
using ludra::testing::WaitUntil;
constexpr auto kPatience = std::chrono::milliseconds(60'000);

// The bytes the process's allocator has handed out and not had back: what the process holds,
// without the freed memory the allocator keeps for later (which its periodic trim returns).
size_t HeldByProcess() {
  struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Every route that answers with data a party can grow, on a store of large values, read by a crowd
// of clients that take nothing: what the process holds for them meanwhile (what its allocator has
// handed out) is what the frame's account counts, within a margin. A handler or relay that keeps a
// party's bytes outside the account (a list built whole, a page of any size, a rendered template)
// fails here.
TEST_F(FrameOptionsTest, EveryPartyDataRouteHoldsWhatTheAccountCounts) {
  constexpr size_t kLarge = 4 << 20;
  constexpr size_t kMargin = 64 << 20;
  const std::string large(kLarge, 'v');
  std::string task_id;
  for (int i = 0; i < 12; ++i) {
    records::Task t;
    t.brief = large;
    t.type = "prompt";
    if (i % 3 == 0) {
      t.status = "claimed";
      t.assigned_worker = "me";
    }
    auto id = st().CreateTask(t);
    ASSERT_TRUE(id);
    task_id = *id;
  }
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(st().SetFact("", "k" + n, large));
    records::Message message;
    message.sender = "s" + n;
    message.recipient = "all";
    message.body = large;
    ASSERT_TRUE(st().SendMessage(message));
    records::Claim claim;
    claim.worker = "w" + n;
    claim.note = large;
    ASSERT_TRUE(st().CreateClaim(claim));
    records::Job job;
    job.name = "j" + n;
    job.recipe = large;
    ASSERT_TRUE(st().SetJob(job));
  }
  // The administrators' lists and exports, each of rows as large.
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    records::AuditEntry entry;
    entry.actor = "a" + n;
    entry.action = "POST";
    entry.target = large;
    entry.status = 200;
    ASSERT_TRUE(st().AppendAudit(entry));
    ASSERT_TRUE(st().CreateToken(large + n, "user", ""));
    ASSERT_TRUE(st().CreateAccount("person" + n, "long enough password", large, "user", ""));
    records::DiagEntry diag;
    diag.component = large;
    diag.event = "e" + n;
    ASSERT_TRUE(st().AppendDiag(diag));
  }
  // A ledger of a day for each of 200,000 days: a summary of some 12 MiB of small rows.
  ASSERT_TRUE(st().DbForTest().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
      "INSERT INTO ledger (task_id, cost, frontier_equiv_cost, ts) "
      "SELECT '', 0.5, 1.5, i * 86400 FROM n"));
  ASSERT_TRUE(st().SetBlobDir(dir() + "/blobs"));
  records::File file;
  file.task_id = task_id;
  file.name = "big.bin";
  file.kind = "output";
  size_t given = 0;
  auto stored = st().PutInlineFile(file, [&](char* buf, size_t max) -> Result<size_t> {
    size_t n = std::min(max, kLarge - given);
    std::fill(buf, buf + n, 'f');
    given += n;
    return n;
  });
  ASSERT_TRUE(stored) << stored.error();
  Serve();
  auto held = [&] {
    size_t n = 0;
    for (net::Held kind : net::kHeldKinds) n += frame_->held(kind);
    return n;
  };
  size_t walked = 0;
  for (const Route& route : RouteTable()) {
    if ((route.traits & kPartyData) == 0) continue;
    std::string path(route.pattern.substr(route.pattern.find(' ') + 1));
    if (path == "/{$}") path = "/";
    if (auto at = path.find("{id}"); at != std::string::npos) {
      path.replace(at, 4, path.starts_with("/files") ? stored->id : task_id);
    }
    if (path == "/my" || path == "/app") path += "?worker=me";
    SCOPED_TRACE(path);
    ++walked;
    ASSERT_TRUE(WaitUntil([&] { return held() == 0; }, kPatience)) << held();
    const size_t before = HeldByProcess();
    std::vector<std::unique_ptr<net::RawConn>> crowd;
    for (int i = 0; i < 8; ++i) {
      const std::string source = "127.0.3." + std::to_string(i + 1);
      crowd.push_back(NonReader(frame_->port(), source.c_str()));
      crowd.back()->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& c : crowd) {
      std::string head = c->read_until("\r\n");
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    }
    // Once every answer has begun, whatever its handlers hold grows to what they hold while
    // their clients take nothing, and stays there (a page being read is charged once it is read:
    // the looks begin when the count has stopped moving); every look compares the memory taken
    // with the account's count.
    size_t last = held();
    (void)WaitUntil(
        [&] {
          const size_t now = held();
          return std::exchange(last, now) == now;
        },
        kPatience, 250ms);
    size_t worst = 0;
    for (int look = 0; look < 100; ++look) {
      const size_t counted = held();
      const size_t now = HeldByProcess();
      if (now > before + counted) worst = std::max(worst, now - before - counted);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(worst, kMargin) << "held outside the account, in MiB: " << (worst >> 20);
  }
  EXPECT_GE(walked, 10u);
}

}  // namespace
}  // namespace ludra::api::testing
