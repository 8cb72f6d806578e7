// The frame's one account of memory: every place it keeps bytes for a party charges them there,
// and refuses, pauses or ends what its party's share has no room for.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/account.h"
#include "net/raw_conn.h"
#include "net/server.h"
#include "support/wait.h"

namespace ludra::net {
namespace {

using namespace std::chrono_literals;
using ludra::testing::WaitUntil;

constexpr auto kPatience = 60s;

// A share of 128 KiB a party in each pool; 128 KiB of heads an address.
constexpr size_t kBudget = 1 << 20;
constexpr size_t kShare = kBudget / 8;

TEST(AccountTest, ChargesAreCheckedAndGivenBack) {
  auto account = std::make_shared<Account>(
      Account::Limits{.budget = kBudget, .small_body = 1024, .heads_per_address = 64 << 10});
  const ShareHolder a{"10.0.0.1", "p"};
  const ShareHolder b{"10.0.0.2", ""};
  struct Case {
    Held kind;
    size_t share;  // what one party may take of that kind
  };
  const Case cases[] = {
      {Held::head, 64 << 10}, {Held::body, kShare},  {Held::answer, kShare},
      {Held::stream, kShare}, {Held::event, kShare}, {Held::kept, kShare},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(held_name(c.kind)));
    {
      Charge mine = account->charge(c.kind, a);
      EXPECT_TRUE(mine.grow(c.share - 1));
      EXPECT_FALSE(mine.grow(2)) << "past the share";
      EXPECT_EQ(mine.bytes(), c.share - 1);
      EXPECT_EQ(account->held(c.kind), c.share - 1);
      // Another party has a share of its own.
      Charge theirs = account->charge(c.kind, b);
      EXPECT_TRUE(theirs.grow(c.share));
      mine.shrink(c.share - 1);
      EXPECT_TRUE(mine.grow(c.share)) << "room again once given back";
    }
    EXPECT_EQ(account->held(c.kind), 0u) << "given back when the charges end";
  }
  EXPECT_EQ(account->held(), 0u);
}

TEST(AccountTest, HeadsCountByAddressAndPartiesByPrincipal) {
  auto account = std::make_shared<Account>(
      Account::Limits{.budget = kBudget, .small_body = 1024, .heads_per_address = 64 << 10});
  // A head is its address's whatever principal it names.
  Charge one = account->charge(Held::head, {"10.0.0.1", "p"});
  Charge two = account->charge(Held::head, {"10.0.0.1", "q"});
  ASSERT_TRUE(one.grow(40 << 10));
  EXPECT_FALSE(two.grow(40 << 10));
  // An answer is its principal's, from whatever address.
  Charge here = account->charge(Held::answer, {"10.0.0.1", "p"});
  Charge there = account->charge(Held::answer, {"10.0.0.9", "p"});
  ASSERT_TRUE(here.grow(kShare / 2 + 1));
  EXPECT_FALSE(there.grow(kShare / 2));
  // Moving a charge to a party without room leaves it where it was.
  Charge other = account->charge(Held::answer, {"10.0.0.3", ""});
  ASSERT_TRUE(other.grow(kShare / 2));
  EXPECT_FALSE(other.move_to({"10.0.0.1", "p"}));
  EXPECT_EQ(other.holder().address, "10.0.0.3");
  EXPECT_TRUE(other.move_to({"10.0.0.4", ""}));
  // The party holding most: a principal over two addresses holds more than either address.
  Charge q1 = account->charge(Held::answer, {"10.0.0.5", "q"});
  Charge q2 = account->charge(Held::answer, {"10.0.0.6", "q"});
  ASSERT_TRUE(q1.grow(kShare / 2));
  ASSERT_TRUE(q2.grow(kShare / 2));
  std::optional<Party> top = account->heaviest();
  ASSERT_TRUE(top.has_value());
  EXPECT_TRUE(top->principal);
  EXPECT_EQ(top->key, "q");
  EXPECT_EQ(top->held, kShare);
}

// A party is asked to wait while it holds most of its share, and a fleet's machine while its
// machines together hold most of the group's, however little the machine holds itself.
TEST(AccountTest, APartyOrItsGroupNearItsBoundHoldsItsShare) {
  auto account = std::make_shared<Account>(Account::Limits{.budget = kBudget});
  Charge own = account->charge(Held::answer, {"10.0.0.1", "p"});
  ASSERT_TRUE(own.grow(kShare - kShare / 4));
  EXPECT_TRUE(account->holds_share(Held::answer, {"10.0.0.1", "p"}));
  EXPECT_FALSE(account->holds_share(Held::answer, {"10.0.0.2", "other"}));
  // Five machines of one token, each under its own share, near the group's half of the pool.
  std::vector<Charge> fleet;
  for (int i = 0; i < 5; ++i) {
    const std::string machine = "10.0.1." + std::to_string(i);
    fleet.push_back(account->charge(Held::answer, {machine, "tok@" + machine, "tok"}));
    ASSERT_TRUE(fleet.back().grow(kShare - kShare / 4 - 1));
  }
  EXPECT_TRUE(account->holds_share(Held::answer, {"10.0.1.9", "tok@10.0.1.9", "tok"}));
  EXPECT_FALSE(account->holds_share(Held::answer, {"10.0.1.9", "tok@10.0.1.9", ""}));
}

TEST(AccountTest, ASharedTextIsChargedOnce) {
  auto account = std::make_shared<Account>(Account::Limits{.budget = kBudget});
  Charge first = account->charge(Held::stream, {"10.0.0.1", ""});
  Charge second = account->charge(Held::stream, {"10.0.0.2", ""});
  auto line = std::make_shared<const SharedText>(std::string(1000, 'e'));
  EXPECT_TRUE(line->charge_once(first));
  EXPECT_TRUE(line->charge_once(second));
  EXPECT_EQ(account->held(Held::event), 1000u);
  line.reset();
  EXPECT_EQ(account->held(Held::event), 0u);
  auto huge = std::make_shared<const SharedText>(std::string(kShare + 1, 'e'));
  EXPECT_FALSE(huge->charge_once(first)) << "past the party's share";
}

// Each place the frame keeps bytes, on a real server: what it holds is charged to the party, and
// refused (a wait, then 503; a pause; an ended stream) once the party's share is full.
class FrameMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.loop_budget_bytes = kBudget;
    o.heads_per_address_bytes = kShare;
    // A body that finds no room is answered 503 after this.
    o.share_wait = 500ms;
    o.answer_on_loop = [](const Request& r, LoopAnswer& a) {
      if (r.path() != "/healthz") return false;
      a.content_type = "application/json";
      a.body = R"({"ok":true})";
      return true;
    };
    server_ = std::make_unique<Server>([this](Request& r, ResponseWriter& w) { serve(r, w); }, o);
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      streams_.clear();
    }
    server_.reset();
  }

  void serve(Request& r, ResponseWriter& w) {
    if (r.path() == "/body") {
      Result<std::string_view> body = r.body();
      seen_ = server_->held(Held::body);
      (void)w.write(std::to_string(body ? body->size() : 0));
    } else if (r.path() == "/whole") {
      // An answer made whole: 100 KiB fits the share, three times that does not.
      size_t n = r.raw_query() == "big" ? 3 * kShare : 100 << 10;
      (void)w.write(std::string(n, 'w'));
      seen_ = server_->held(Held::answer);
    } else if (r.path() == "/kept") {
      // What a handler keeps beside its answer, through the request's own charge: 100 KiB fits
      // the share, more than the share does not.
      size_t n = r.raw_query() == "big" ? kShare + 1 : 100 << 10;
      Charge kept = r.charge(Held::kept);
      bool taken = kept.grow(n);
      seen_ = server_->held(Held::kept);
      (void)w.write(taken ? "kept" : "refused");
    } else if (r.path() == "/stream") {
      w.set_status(200);
      if (!w.write(": open\n\n") || !w.flush()) return;
      std::shared_ptr<StreamHandle> s = w.hand_over();
      if (r.raw_query() == "fill") {
        // Queued before the loop attaches the stream (once this handler returns).
        (void)s->write(std::string(100 << 10, 's'));
        seen_ = server_->held(Held::stream);
      } else if (r.raw_query() == "overfill") {
        refused_ = !s->write(std::string(kShare + 1, 's')) && s->gone();
      }
      std::lock_guard lock(mu_);
      streams_.push_back(std::move(s));
    }
  }

  // Opens n streams of one party and waits until their handlers have handed them over.
  std::vector<std::unique_ptr<RawConn>> open_streams(size_t n, std::string_view query = "") {
    std::vector<std::unique_ptr<RawConn>> conns;
    for (size_t i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<RawConn>(server_->port()));
      conns.back()->send("GET /stream" + std::string(query.empty() ? "" : "?") +
                         std::string(query) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return streams_.size() == n;
        },
        kPatience));
    return conns;
  }

  std::unique_ptr<Server> server_;
  std::atomic<size_t> seen_ = 0;  // what a handler saw held of its kind
  std::atomic<bool> refused_ = false;
  std::mutex mu_;
  std::vector<std::shared_ptr<StreamHandle>> streams_;
};

TEST_F(FrameMemoryTest, EveryPlaceThatKeepsBytesIsCharged) {
  struct Case {
    Held kind;
    std::function<void()> charged;  // shows the bytes held counted
    std::function<void()> refused;  // shows what passes the share refused
  };
  const Case cases[] = {
      {Held::head,
       [&] {
         // An unfinished head of 60 KB holds its buffer.
         RawConn c(server_->port(), "127.0.0.2");
         c.send("GET / HTTP/1.1\r\nX-Long: " + std::string(60'000, 'h'));
         EXPECT_TRUE(WaitUntil([&] { return server_->held(Held::head) >= 60'000; }, kPatience));
       },
       [&] {
         // Unfinished heads from one address, half as much again as its share together: they
         // never pass it (the rest waits in the kernel), and another address is served meanwhile.
         // Small heads, so that a buffer grows in steps smaller than a head (6 KB) and the heads,
         // however their bytes arrive, stop within such a step of the share.
         std::vector<std::unique_ptr<RawConn>> crowd;
         for (int i = 0; i < 32; ++i) {
           crowd.push_back(std::make_unique<RawConn>(server_->port(), "127.0.0.2"));
           crowd.back()->send("GET /body HTTP/1.1\r\nHost: x\r\nX-Long: " +
                              std::string(6'000, 'h'));
         }
         EXPECT_TRUE(
             WaitUntil([&] { return server_->held(Held::head) >= kShare - 8192; }, kPatience));
         EXPECT_LE(server_->held(Held::head), kShare);
         RawConn other(server_->port());
         other.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         EXPECT_NE(other.read_all().find(R"({"ok":true})"), std::string::npos);
       }},
      {Held::body,
       [&] {
         // A body counts until its handler is done with it.
         RawConn c(server_->port());
         c.send(
             "POST /body HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
             "90000\r\n\r\n" +
             std::string(90'000, 'b'));
         EXPECT_TRUE(c.read_all().ends_with("\r\n\r\n90000"));
         EXPECT_GE(seen_.load(), 90'000u);
       },
       [&] {
         // An anonymous body holds what has come of it: past the share its reading pauses, and
         // it is refused once the share's wait is over.
         RawConn c(server_->port());
         c.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kShare + 1) +
                "\r\n\r\n" + std::string(kShare + 1, 'b'));
         EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 503"));
       }},
      {Held::answer,
       [&] {
         RawConn c(server_->port());
         c.send("GET /whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         EXPECT_EQ(c.read_all().find("503"), std::string::npos);
         EXPECT_GE(seen_.load(), size_t{100} << 10);
       },
       [&] {
         // Refused as it is made, not once it waits to go out.
         RawConn c(server_->port());
         c.send("GET /whole?big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         std::string got = c.read_all();
         EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got.substr(0, 60);
         EXPECT_LT(got.size(), size_t{1} << 10);
       }},
      {Held::stream,
       [&] {
         auto conns = open_streams(1, "fill");
         EXPECT_GE(seen_.load(), size_t{100} << 10);
       },
       [&] {
         // A write past the share ends the stream.
         auto conns = open_streams(1, "overfill");
         EXPECT_TRUE(refused_.load());
       }},
      {Held::event,
       [&] {
         auto conns = open_streams(2);
         auto line = std::make_shared<const SharedText>(std::string(30'000, 'e'));
         ASSERT_TRUE(streams_[0]->write_shared(line));
         ASSERT_TRUE(streams_[1]->write_shared(line));
         // One copy, charged once however many streams send it.
         EXPECT_EQ(server_->held(Held::event), 30'000u);
       },
       [&] {
         auto conns = open_streams(1);
         auto line = std::make_shared<const SharedText>(std::string(kShare + 1, 'e'));
         EXPECT_FALSE(streams_.back()->write_shared(line));
         EXPECT_TRUE(streams_.back()->gone());
       }},
      {Held::kept,
       [&] {
         RawConn c(server_->port());
         c.send("GET /kept HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         EXPECT_TRUE(c.read_all().ends_with("kept"));
         EXPECT_GE(seen_.load(), size_t{100} << 10);
       },
       [&] {
         RawConn c(server_->port());
         c.send("GET /kept?big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
         EXPECT_TRUE(c.read_all().ends_with("refused"));
       }},
  };
  ASSERT_EQ(std::size(cases), kHeldKinds.size()) << "a kind of held bytes without its case";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(c.kind, kHeldKinds[i]);
    SCOPED_TRACE(std::string(held_name(c.kind)));
    c.charged();
    {
      std::lock_guard lock(mu_);
      streams_.clear();
    }
    c.refused();
    {
      std::lock_guard lock(mu_);
      streams_.clear();
    }
    // Everything is given back once its connections are gone.
    EXPECT_TRUE(WaitUntil([&] { return server_->held(c.kind) == 0; }, kPatience))
        << server_->held(c.kind);
  }
}

TEST_F(FrameMemoryTest, HealthShowsTheMarks) {
  RawConn c(server_->port());
  c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.read_all();
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"ok\":true}")) << got;
  EXPECT_NE(got.find("Memory-Marks: held="), std::string::npos) << got;
  EXPECT_NE(got.find("; high=" + std::to_string(kBudget) + ";"), std::string::npos) << got;
  EXPECT_NE(got.find("shedding=no"), std::string::npos) << got;
}

// Above the high mark the guard stops reading from the party holding most, then resets its
// connections; the others go on, and it reads again once the account is under its low mark. The
// party is an address, or a principal over several addresses (its connections reset whichever
// address they come from, while their handlers still hold the request).
TEST(MemoryGuardTest, ShedsThePartyHoldingMost) {
  struct Sender {
    std::string source;
    std::string party;  // the credential it names
    size_t bytes;       // of body, and as much again of answer
    bool shed;
  };
  struct Case {
    std::string name;
    std::vector<Sender> senders;
  };
  const Case cases[] = {
      {"the heaviest address: 120 KiB, five others 100 KiB each",
       {{"127.0.0.2", "party0", 120 << 10, true},
        {"127.0.0.3", "party1", 100 << 10, false},
        {"127.0.0.4", "party2", 100 << 10, false},
        {"127.0.0.5", "party3", 100 << 10, false},
        {"127.0.0.6", "party4", 100 << 10, false},
        {"127.0.0.7", "party5", 100 << 10, false}}},
      {"a principal of 120 KiB over two addresses, four others 100 KiB each",
       {{"127.0.0.2", "wide", 60 << 10, true},
        {"127.0.0.3", "wide", 60 << 10, true},
        {"127.0.0.4", "party1", 100 << 10, false},
        {"127.0.0.5", "party2", 100 << 10, false},
        {"127.0.0.6", "party3", 100 << 10, false},
        {"127.0.0.7", "party4", 100 << 10, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    ServerOptions o;
    o.loop_budget_bytes = kBudget;
    // Each party names itself, so its body claims what it declares.
    o.principal_of = [](const Request& r) { return r.headers().get("Authorization"); };
    o.answer_on_loop = [](const Request& r, LoopAnswer& a) {
      if (r.path() != "/healthz") return false;
      a.body = R"({"ok":true})";
      return true;
    };
    // Each party's body and the answer it makes stay held until the test lets the handlers go.
    Server server(
        [&](Request& r, ResponseWriter& w) {
          Result<std::string_view> body = r.body();
          (void)w.write(std::string(body ? body->size() : 0, 'a'));
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return open; });
        },
        o);
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    auto marks = [&] {
      RawConn conn(server.port());
      conn.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      return conn.read_all();
    };
    std::vector<std::unique_ptr<RawConn>> conns;
    for (const Sender& s : c.senders) {
      conns.push_back(std::make_unique<RawConn>(server.port(), s.source.c_str()));
      conns.back()->send("POST /hold HTTP/1.1\r\nHost: x\r\nAuthorization: " + s.party +
                         "\r\nContent-Length: " + std::to_string(s.bytes) + "\r\n\r\n" +
                         std::string(s.bytes, 'b'));
    }
    auto ended = [](const RawConn& conn) {
      pollfd p{conn.fd(), POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    for (size_t i = 0; i < conns.size(); ++i) {
      if (c.senders[i].shed) {
        EXPECT_TRUE(WaitUntil([&] { return ended(*conns[i]); }, kPatience)) << i;
      }
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!c.senders[i].shed) {
        EXPECT_FALSE(ended(*conns[i])) << i;
      }
    }
    EXPECT_NE(marks().find("shedding=yes"), std::string::npos);
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    EXPECT_TRUE(
        WaitUntil([&] { return marks().find("shedding=no") != std::string::npos; }, kPatience));
  }
}

}  // namespace
}  // namespace ludra::net
