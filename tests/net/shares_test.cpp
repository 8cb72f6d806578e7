// Every resource the frame's clients share gives one address and one principal at most a share:
// one party outnumbering it still leaves another party served, and a request that waits for its
// share in vain is answered 503 with Retry-After.
#include "net/shares.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_roll.h"
#include "net/raw_conn.h"
#include "net/server.h"
#include "support/wait.h"

namespace ludra::net {
namespace {

using namespace std::chrono_literals;
using ludra::testing::WaitUntil;

TEST(SharesTest, HoldersKeepToTheirShareAndBigClaimsLeaveTheReserve) {
  Shares s({.total = 100, .per_holder = 40, .reserve = 20, .small = 5});
  const ShareHolder a{"10.0.0.1", ""}, b{"10.0.0.2", ""}, a_as_p{"10.0.0.3", "p"};
  EXPECT_TRUE(s.try_take(a, 30));
  EXPECT_FALSE(s.try_take(a, 11));  // past a's share
  EXPECT_TRUE(s.try_take(b, 40));
  EXPECT_FALSE(s.try_take(a_as_p, 11));             // past the part big claims may take (80)
  EXPECT_TRUE(s.try_take(a_as_p, 5));               // a small claim takes the reserve
  EXPECT_FALSE(s.try_take({"10.0.0.4", "p"}, 36));  // the principal's share counts too
  s.give(a, 30);
  s.give(b, 40);
  s.give(a_as_p, 5);
  EXPECT_EQ(s.held(), 0u);
  EXPECT_EQ(s.held_by_address("10.0.0.1"), 0u);
  EXPECT_TRUE(s.try_take(a, 40));
}

// Places keep a reserve for holders that hold none: parties at their shares stop short of the
// total, so a fresh one still finds a place.
TEST(SharesTest, PartiesHoldingPlacesLeaveTheFreshReserveToOthers) {
  Shares s({.total = 8, .per_holder = 3, .fresh_reserve = 2});
  const char* parties[] = {"a", "b", "c"};
  for (const char* p : parties) {
    ASSERT_TRUE(s.try_take({p, ""}, 1)) << p;
    ASSERT_TRUE(s.try_take({p, ""}, 1)) << p;
  }
  // Six held: those holding some stop at six; a fresh party takes the reserve.
  EXPECT_FALSE(s.try_take({"a", ""}, 1));  // within its share, but it holds some
  EXPECT_TRUE(s.try_take({"d", ""}, 1));
  EXPECT_FALSE(s.try_take({"d", ""}, 1));
  EXPECT_TRUE(s.try_take({"e", ""}, 1));
  EXPECT_FALSE(s.try_take({"f", ""}, 1));  // all eight held
  // A principal that holds some is not fresh from a new address.
  s.give({"e", ""}, 1);
  Shares p({.total = 4, .per_holder = 3, .fresh_reserve = 2});
  ASSERT_TRUE(p.try_take({"x", "who"}, 1));
  EXPECT_TRUE(p.try_take({"y", "who"}, 1));
  EXPECT_FALSE(p.try_take({"z", "who"}, 1));
  EXPECT_TRUE(p.try_take({"z", "other"}, 1));
}

// Within the reserve kept for small claims, each address takes only its part, so a few addresses
// cannot hold all of it; and a holder at its share is told so.
TEST(SharesTest, TheReserveIsSharedOutPerAddress) {
  Shares s({.total = 100, .per_holder = 90, .reserve = 40, .small = 10, .reserve_per_holder = 8});
  ASSERT_TRUE(s.try_take({"big", ""}, 60));  // all that big claims may take
  struct Case {
    const char* address;
    size_t n;
    bool taken;
  };
  const Case cases[] = {
      {"a", 5, true}, {"a", 3, true},  {"a", 1, false},  // a's part of the reserve is 8
      {"b", 8, true}, {"b", 1, false}, {"c", 9, false}, {"c", 8, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.try_take({c.address, ""}, c.n), c.taken) << c.address << " " << c.n;
  }
  EXPECT_EQ(s.held(), 84u);
  s.give({"big", ""}, 60);
  EXPECT_TRUE(s.try_take({"a", ""}, 10));  // out of the reserve, the holder's share counts
  EXPECT_FALSE(s.holds_share({"a", ""}));
  EXPECT_TRUE(s.try_take({"a", "p"}, 10));
  EXPECT_FALSE(s.holds_share({"q", "p"}));
  Shares one({.total = 10, .per_holder = 4});
  ASSERT_TRUE(one.try_take({"a", "p"}, 4));
  EXPECT_TRUE(one.holds_share({"a", ""}));
  EXPECT_TRUE(one.holds_share({"elsewhere", "p"}));
  EXPECT_FALSE(one.holds_share({"elsewhere", "q"}));
}

// A group (the machines of one fleet token) holds at most its bound whatever its members' own
// shares; an address with no known principal holds at most the anonymous share; a piece of a
// large claim does not take the room kept for small claims.
TEST(SharesTest, GroupsAnonymousAddressesAndPiecesOfLargeClaimsKeepToTheirBounds) {
  Shares s({.total = 100,
            .per_holder = 30,
            .reserve = 20,
            .small = 10,
            .per_group = 40,
            .per_anonymous = 15});
  struct Case {
    const char* name;
    ShareHolder holder;
    size_t n;
    size_t whole;
    bool taken;
  };
  const Case cases[] = {
      {"a fleet's first machine", {"10.0.0.1", "tok@1", "tok"}, 25, 0, true},
      {"its second machine, within the group", {"10.0.0.2", "tok@2", "tok"}, 15, 0, true},
      {"its third machine, past the group", {"10.0.0.3", "tok@3", "tok"}, 1, 0, false},
      {"another token's machine", {"10.0.0.3", "other@3", "other"}, 10, 0, true},
      {"an anonymous address within its share", {"10.0.0.4", ""}, 15, 0, true},
      {"the anonymous address past it", {"10.0.0.4", ""}, 1, 0, false},
      {"a known principal on that address", {"10.0.0.4", "person"}, 10, 0, true},
      // 75 held: what is left above 80 is kept for small claims.
      {"a small piece of a large claim", {"10.0.0.5", "big"}, 10, 1000, false},
      {"a small claim", {"10.0.0.5", "small"}, 10, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.try_take(c.holder, c.n, c.whole), c.taken) << c.name;
  }
  EXPECT_TRUE(s.holds_share({"10.0.0.9", "tok@9", "tok"}));
  EXPECT_FALSE(s.holds_share({"10.0.0.9", "other@9", "other"}));
  for (const Case& c : cases) {
    if (c.taken) s.give(c.holder, c.n);
  }
  EXPECT_EQ(s.held(), 0u);
  EXPECT_TRUE(s.try_take({"10.0.0.3", "tok@3", "tok"}, 30));
}

// Anonymous addresses together keep to their group's bound in large claims, however many there
// are; a fleet's machine that holds none itself is no fresh party while its fleet holds places.
TEST(SharesTest, AnonymousAddressesAndFleetsAreBoundedAsOne) {
  Shares s({.total = 100, .per_holder = 30, .small = 10, .anonymous_group = 40});
  struct Case {
    const char* name;
    ShareHolder holder;
    size_t n;
    size_t whole;
    bool taken;
  };
  const Case cases[] = {
      {"a first anonymous address", {"10.0.0.1", ""}, 20, 0, true},
      {"a second one", {"10.0.0.2", ""}, 20, 0, true},
      {"a third one, past the group", {"10.0.0.3", ""}, 11, 0, false},
      {"a piece of its large claim", {"10.0.0.3", ""}, 5, 1000, false},
      {"its small claim", {"10.0.0.3", ""}, 5, 0, true},
      {"a known principal", {"10.0.0.3", "person"}, 25, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.try_take(c.holder, c.n, c.whole), c.taken) << c.name;
  }
  Shares places({.total = 8, .per_holder = 8, .fresh_reserve = 2});
  ASSERT_TRUE(places.try_take({"10.0.0.1", "tok@1", "tok"}, 6));
  EXPECT_FALSE(places.try_take({"10.0.0.2", "tok@2", "tok"}, 1));
  EXPECT_TRUE(places.try_take({"10.0.0.3", "other"}, 1));
}

// Each address keeps to its bound of connections (a proxy's may be unbounded), addresses that
// hold some leave the fresh reserve to new ones, and at the bound the connection that has waited
// longest for its next request is closed to make room.
TEST(ConnectionRollTest, AddressesKeepToTheirBoundAndTheLongestIdleMakesRoom) {
  ConnectionRoll roll({.total = 6, .per_address = 3, .fresh_reserve = 2});
  std::vector<std::string> closed;
  auto closer = [&closed](std::string name) { return [&closed, name] { closed.push_back(name); }; };
  struct Case {
    const char* address;
    bool bounded;
    bool admitted;
  };
  const Case first[] = {
      {"a", true, true},
      {"a", true, true},
      {"a", true, true},
      {"a", true, false},  // past its bound
      {"b", true, true},
      {"b", true, false},  // b holds one: the last two are kept for new
                           // addresses
      {"c", true, true},
      {"d", true, true},
      {"e", true, false},  // all six held, none idle
  };
  for (const Case& c : first) {
    EXPECT_EQ(roll.admit(c.address, c.bounded), c.admitted) << c.address;
  }
  uint64_t a1 = roll.idle_begins(closer("a1"));
  uint64_t b1 = roll.idle_begins(closer("b1"));
  uint64_t c1 = roll.idle_begins(closer("c1"));
  roll.idle_ends(a1);  // a1 took up a request again
  EXPECT_TRUE(roll.admit("e", true));
  EXPECT_EQ(closed, std::vector<std::string>{"b1"});
  roll.leave("b");
  EXPECT_EQ(roll.held(), 6u);
  roll.idle_ends(b1);  // already gone: nothing happens
  EXPECT_TRUE(roll.admit("f", true));
  EXPECT_EQ(closed, (std::vector<std::string>{"b1", "c1"}));
  EXPECT_FALSE(roll.admit("g", true));  // nobody idle any more
  roll.idle_ends(c1);

  ConnectionRoll proxy({.total = 10, .per_address = 2, .fresh_reserve = 1});
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(proxy.admit("127.0.0.1", false)) << i;
  EXPECT_FALSE(proxy.admit("127.0.0.1", false));  // the reserve is for others
  EXPECT_TRUE(proxy.admit("203.0.113.1", true));
}

class FrameSharesTest : public ::testing::Test {
 protected:
  void TearDown() override { server_.reset(); }
  void start(ServerOptions options) {
    options.streams_body = [](std::string_view, std::string_view path) {
      return path == "/upload";
    };
    // The principal is whatever credential the request carries.
    options.principal_of = [](const Request& r) { return r.headers().get("Authorization"); };
    server_ = std::make_unique<Server>(
        [this](Request& r, ResponseWriter& w) {
          ++started_;
          Result<std::string_view> body = r.body();
          (void)w.write(body ? std::to_string(body->size()) : "<error>");
        },
        std::move(options));
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
  }
  int port() const { return server_->port(); }
  // A POST whose body is declared but not all sent yet.
  static std::string Head(std::string_view path, size_t length, std::string_view principal) {
    std::string h = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (!principal.empty()) h += "Authorization: " + std::string(principal) + "\r\n";
    return h + "Connection: close\r\n\r\n";
  }
  std::unique_ptr<Server> server_;
  std::atomic<int> started_{0};  // handlers that began
};

// A client from source (a loopback address) that takes almost nothing in: its receive buffer is
// the smallest the kernel allows.
std::unique_ptr<RawConn> NonReader(int port, const char* source) {
  auto c = std::make_unique<RawConn>(RawConn::Unconnected{});
  int small = 1;
  setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(c->fd(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) c->connect(port);
  return c;
}

// A body declared longer than its route takes is refused from its head, before any of it came.
TEST_F(FrameSharesTest, ABodyDeclaredOverItsLimitIsRefusedFromItsHead) {
  ServerOptions options;
  options.max_body_bytes = 1000;
  options.max_upload_bytes = 5000;
  options.body_limit = [](std::string_view, std::string_view path) -> size_t {
    return path == "/form" ? 100 : 0;
  };
  start(options);
  struct Case {
    std::string path;
    size_t length;
    std::string want;
  };
  const Case cases[] = {
      {"/whole", 1001, "HTTP/1.1 413 Payload Too Large\r\n"},
      {"/form", 101, "HTTP/1.1 413 Payload Too Large\r\n"},  // its route takes 100
      {"/upload", 5001, "HTTP/1.1 413 Payload Too Large\r\n"},
      {"/upload", size_t{1} << 40, "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.length));
    RawConn conn(port());
    conn.send(Head(c.path, c.length, ""));
    std::string got = conn.read_all();  // nothing of the body was sent
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_TRUE(conn.ended());
  }
  // An upload that turns out longer than declared-free (chunked) is cut at the limit too.
  RawConn chunked(port());
  std::string piece(4000, 'u');
  chunked.send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "fa0\r\n" +
      piece + "\r\nfa0\r\n" + piece + "\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.read_all().starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
  // Within its route's limit, or in chunks past it.
  RawConn fits(port());
  fits.send(Head("/form", 100, "") + std::string(100, 'f'));
  EXPECT_TRUE(fits.read_all().ends_with("\r\n\r\n100"));
  RawConn form_chunks(port());
  form_chunks.send(
      "POST /form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "65\r\n" +
      std::string(101, 'f') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(form_chunks.read_all().starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
}

// One party's bodies hold at most its share of the loops' bytes: another party's small body always
// finds the room kept for small ones, its big body too unless the party's bodies hold what big
// ones may take; the party's bodies past its share wait for it in vain and are answered 503 with
// Retry-After. A body of a known party claims what it declares, so that one begun has room to
// end; an anonymous body holds only what has arrived of it, a piece at a time.
TEST_F(FrameSharesTest, TheBudgetOutnumberedByOnePartyServesAnother) {
  ServerOptions options;
  options.loop_budget_bytes = 1 << 20;  // 128 KiB a party, 256 KiB kept for small bodies
  options.share_wait = 500ms;
  options.body_timeout = 1h;  // the party's bodies are slow, never cut
  options.body_min_rate = 0;
  options.body_whole_rate = 0;
  start(options);
  constexpr size_t kBig = 100 * 1024;
  struct Case {
    std::string name;
    std::vector<const char*> sources;  // of the party's connections
    std::string principal;             // of them all; "own" for one of its own each
    size_t sent;                       // of each of the party's bodies
    size_t held;                       // what the party's bodies hold once read as far as they came
    bool big_served;  // the other party's big body finds room too, not only its small one
  };
  const std::vector<const char*> seven = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                          "127.0.0.6", "127.0.0.7", "127.0.0.8"};
  std::vector<const char*> twelve = seven;
  for (const char* more : {"127.0.0.9", "127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"}) {
    twelve.push_back(more);
  }
  const Case cases[] = {
      {"one address",
       {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"},
       "Bearer a",
       kBig - 1,
       kBig,
       true},
      {"one principal",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       "Bearer party",
       kBig - 1,
       kBig,
       true},
      // Seven parties fill what big bodies may take; small ones still have the reserve.
      {"seven parties", seven, "own", kBig - 1, 7 * kBig, false},
      // Anonymous bodies declared as large, trickling, hold a piece each and leave room.
      {"seven anonymous addresses trickling", seven, "", 1, 7 * (64 << 10), true},
      // Twelve of them, each within its own share, stop together at their group's bound.
      {"twelve anonymous addresses trickling", twelve, "", 1, (1 << 20) / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConn>> party;
    for (const char* source : c.sources) {
      std::string principal =
          c.principal == "own" ? "Bearer p" + std::to_string(party.size()) : c.principal;
      party.push_back(std::make_unique<RawConn>(port(), source));
      ASSERT_TRUE(party.back()->connected());
      party.back()->send(Head("/whole", kBig, principal) + std::string(c.sent, 'x'));
    }
    ASSERT_TRUE(WaitUntil([&] { return server_->held(Held::body) == c.held; }, 60s))
        << server_->held(Held::body);
    RawConn small(port());
    small.send(Head("/small", 2, "Bearer other") + "ok");
    EXPECT_TRUE(small.read_all().ends_with("\r\n\r\n2"));
    RawConn big(port());
    big.send(Head("/big", kBig, "Bearer other") + std::string(kBig, 'b'));
    std::string got = big.read_all();
    if (c.big_served) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::to_string(kBig))) << got.substr(0, 200);
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got.substr(0, 200);
    }
    // The party's bodies past its share waited for it in vain; the one in its share still waits.
    if (c.sources.size() == 4) {
      auto answered = [&] {
        std::vector<RawConn*> ready;
        for (auto& conn : party) {
          pollfd p{conn->fd(), POLLIN, 0};
          if (::poll(&p, 1, 0) > 0) ready.push_back(conn.get());
        }
        return ready;
      };
      ASSERT_TRUE(WaitUntil([&] { return answered().size() >= 3; }, 60s));
      for (RawConn* conn : answered()) {
        std::string refused = conn->read_all();
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
        EXPECT_NE(refused.find("Retry-After: "), std::string::npos) << refused;
      }
      EXPECT_EQ(answered().size(), 3u);
    }
    party.clear();
    ASSERT_TRUE(WaitUntil([&] { return server_->held(Held::body) == 0; }, 60s));
  }
}

// A party's bodies that fill its share between them, each partly read, do not wait for each other
// in vain: the youngest gives way with 503 and Retry-After, so that the oldest goes on and is
// served, and every body is answered. Bodies held up by other parties' bodies (at their address,
// or filling the room for large bodies) wait for them instead and are served once they end; a
// lone body is served within its share and waits in vain past it, as it always did.
TEST_F(FrameSharesTest, APartysCrowdOfBodiesGivesWayYoungestFirst) {
  constexpr size_t kPiece = 64 << 10;  // what an anonymous body claims at a time
  struct Other {
    const char* source;
    std::string principal;
    size_t length;  // claimed whole from its head
  };
  struct Case {
    std::string name;
    size_t bodies;  // the party's: anonymous, from one address, sent all at once
    size_t length;  // of each
    std::vector<Other> others;
    std::chrono::milliseconds share_wait;
    bool oldest_served;
    bool all_served;  // else each is served or refused
  };
  // 8 MiB for bodies: 1 MiB a party, 6 MiB for large bodies.
  const Case cases[] = {
      {"a crowd past its share", 8, 256 << 10, {}, 60s, true, false},
      {"a lone body within its share", 1, 768 << 10, {}, 60s, true, true},
      {"a lone body past its share", 1, 1536 << 10, {}, 500ms, false, false},
      {"another party at its address",
       2,
       256 << 10,
       {{"127.0.0.2", "Bearer other", (1 << 20) - 4 * kPiece}},
       60s,
       true,
       true},
      {"other parties filling the room for large bodies",
       2,
       256 << 10,
       {{"127.0.0.3", "Bearer p3", 1 << 20},
        {"127.0.0.4", "Bearer p4", 1 << 20},
        {"127.0.0.5", "Bearer p5", 1 << 20},
        {"127.0.0.6", "Bearer p6", 1 << 20},
        {"127.0.0.7", "Bearer p7", 1 << 20},
        {"127.0.0.8", "Bearer p8", (1 << 20) - 4 * kPiece}},
       60s,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.loop_budget_bytes = 8 << 20;
    options.share_wait = c.share_wait;
    options.body_timeout = 1h;  // only the shares decide
    options.body_min_rate = 0;
    options.body_whole_rate = 0;
    start(options);
    // The party's bodies begin one after another, so that their age is known, each sending its
    // first piece and claiming the next (all of them together reach its share, as bodies that
    // come at once do); the others then claim what they declare.
    size_t held = 0;
    std::vector<std::unique_ptr<RawConn>> party;
    for (size_t i = 0; i < c.bodies; ++i) {
      party.push_back(std::make_unique<RawConn>(port(), "127.0.0.2"));
      party.back()->send(Head("/whole", c.length, "") + std::string(kPiece, 'x'));
      held += 2 * kPiece;
      ASSERT_TRUE(WaitUntil([&] { return server_->held(Held::body) == held; }, 60s))
          << i << ": " << server_->held(Held::body);
    }
    std::vector<std::unique_ptr<RawConn>> others;
    for (const Other& o : c.others) {
      others.push_back(std::make_unique<RawConn>(port(), o.source));
      others.back()->send(Head("/whole", o.length, o.principal));
      held += o.length;
      ASSERT_TRUE(WaitUntil([&] { return server_->held(Held::body) == held; }, 60s))
          << o.source << ": " << server_->held(Held::body);
    }
    std::vector<std::string> answers(c.bodies);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < c.bodies; ++i) {
      senders.emplace_back([&, i] {
        party[i]->send(std::string(c.length - kPiece, 'x'));
        answers[i] = party[i]->read_all();
      });
    }
    if (!others.empty()) {
      // Time for the party's bodies to find no room and wait (no result depends on the length).
      std::this_thread::sleep_for(1s);
      for (size_t i = 0; i < others.size(); ++i) {
        others[i]->send(std::string(c.others[i].length, 'o'));
        std::string got = others[i]->read_all();
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + std::to_string(c.others[i].length)))
            << got.substr(0, 200);
      }
    }
    for (std::thread& t : senders) t.join();
    const std::string served = "\r\n\r\n" + std::to_string(c.length);
    for (size_t i = 0; i < c.bodies; ++i) {
      SCOPED_TRACE(i);
      const std::string& got = answers[i];
      const bool must_serve = c.all_served || (i == 0 && c.oldest_served);
      const bool may_serve = must_serve || i > 0;
      if (may_serve && got.ends_with(served)) continue;
      EXPECT_FALSE(must_serve) << got.substr(0, 200);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got.substr(0, 200);
      EXPECT_NE(got.find("Retry-After: "), std::string::npos) << got.substr(0, 200);
    }
    party.clear();
    others.clear();
    ASSERT_TRUE(WaitUntil([&] { return server_->held(Held::body) == 0; }, 60s));
  }
}

// However it keeps the rate, a body has a time for its whole by its declared size: one that
// trickles above every floor is still cut with 408 once that time is past.
TEST_F(FrameSharesTest, ABodyTrickledAboveTheRateFloorIsCutByItsSize) {
  ServerOptions options;
  options.body_timeout = 1s;
  options.body_floor_bytes = 1;
  options.body_min_rate = 100;
  options.body_whole_rate = 10000;  // 100,000 bytes: eleven seconds in all
  start(options);
  RawConn conn(port());
  conn.send(Head("/whole", 100000, ""));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      conn.send(std::string(120, 't'));  // 600 bytes a second: 166 s for the whole
      std::this_thread::sleep_for(200ms);
    }
  });
  std::string got = conn.read_all();
  done = true;
  trickle.join();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
}

// An address holds at most its bound of connections, whatever it does with them; another
// address is served meanwhile; and at the bound on all connections the one that has waited
// longest for its next request is closed to make room for a new one.
TEST_F(FrameSharesTest, ConnectionsKeepToTheirBoundPerAddressAndTheIdleMakeRoom) {
  ServerOptions options;
  options.connections_per_address = 4;
  options.max_connections = 12;  // one kept for addresses holding none
  start(options);
  auto closed = [](RawConn& c) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(c.fd(), &byte, 1, MSG_PEEK) == 0;
  };
  auto ask = [](RawConn& c) {
    c.send("GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    return c.read_until("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n");
  };
  std::vector<std::unique_ptr<RawConn>> crowd;
  for (int i = 0; i < 10; ++i) crowd.push_back(std::make_unique<RawConn>(port(), "127.0.0.2"));
  // Past its bound, the address's connections are closed as they come.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::count_if(crowd.begin(), crowd.end(), [&](auto& c) { return closed(*c); }) == 6;
      },
      60s));
  std::erase_if(crowd, [&](auto& c) { return closed(*c); });
  ASSERT_EQ(crowd.size(), 4u);
  for (auto& c : crowd) ASSERT_TRUE(ask(*c));  // each now waits for its next request
  RawConn other(port(), "127.0.0.3");
  EXPECT_TRUE(ask(other));
  // Fill up to the bound with connections that wait for their next request.
  std::vector<std::unique_ptr<RawConn>> later;
  for (const char* source : {"127.0.0.4", "127.0.0.4", "127.0.0.4", "127.0.0.5", "127.0.0.5",
                             "127.0.0.5", "127.0.0.6"}) {
    later.push_back(std::make_unique<RawConn>(port(), source));
    ASSERT_TRUE(ask(*later.back())) << source;
  }
  ASSERT_TRUE(WaitUntil([&] { return server_->connections_for_test() == 12; }, 60s));
  // A new connection is served, and one of the longest waiting is closed for it.
  RawConn newcomer(port(), "127.0.0.7");
  EXPECT_TRUE(ask(newcomer));
  ASSERT_TRUE(WaitUntil(
      [&] { return std::any_of(crowd.begin(), crowd.end(), [&](auto& c) { return closed(*c); }); },
      60s));
  for (auto& c : later) EXPECT_FALSE(closed(*c));
}

// A body must keep a minimum rate on average: one that brings a little now and then, enough for
// every window's floor, is cut with 408 all the same, whether read whole or streamed.
TEST_F(FrameSharesTest, ABodyBelowTheMinimumRateIsCut) {
  ServerOptions options;
  options.body_timeout = 1s;
  options.body_floor_bytes = 1;
  options.body_min_rate = 1000;
  start(options);
  for (std::string path : {"/whole", "/upload"}) {
    SCOPED_TRACE(path);
    RawConn conn(port());
    conn.send(Head(path, 100000, ""));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      for (int i = 0; i < 400 && !done; ++i) {
        conn.send(std::string(20, 't'));  // 100 bytes a second
        std::this_thread::sleep_for(200ms);
      }
    });
    std::string got = conn.read_all();
    done = true;
    trickle.join();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  }
}

// One party's uploads take the upload places past its share while nobody else wants them, but
// never the place kept for parties holding none: another party's upload is still served, and the
// first party's upload past what it may take is answered 503 after its wait.
TEST_F(FrameSharesTest, TheUploadPlacesOutnumberedByOnePartyServeAnother) {
  ServerOptions options;
  options.handler_threads = 16;  // four upload places, one kept for parties holding none
  options.share_wait = 500ms;
  options.body_timeout = 1h;
  options.body_min_rate = 0;
  start(options);
  std::vector<std::unique_ptr<RawConn>> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.5"}) {
    held.push_back(std::make_unique<RawConn>(port(), source));
    held.back()->send(Head("/upload", 1000, "Bearer party") + "x");
  }
  ASSERT_TRUE(WaitUntil([&] { return started_ == 3; }, 60s));
  RawConn second(port(), "127.0.0.3");
  second.send(Head("/upload", 1000, "Bearer party") + "x");
  std::string refused = second.read_all();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("Retry-After: "), std::string::npos) << refused;
  RawConn other(port(), "127.0.0.4");
  other.send(Head("/upload", 5, "Bearer other") + "hello");
  EXPECT_TRUE(other.read_all().ends_with("\r\n\r\n5"));
}

// A party whose answers its clients do not take holds its share of the answers' bytes: its next
// request waits for them to drain, on a new connection too and from another address or without
// its credential, and is answered 503 after the wait; another party's body is served meanwhile.
TEST_F(FrameSharesTest, APartysQueuedAnswersMakeItsNextRequestWait) {
  ServerOptions options;
  options.loop_budget_bytes = 8 << 20;  // 1 MiB of answers a party
  options.share_wait = 500ms;
  options.principal_of = [](const Request& r) { return r.headers().get("Authorization"); };
  // All of the share: a larger answer is refused as it is made.
  const std::string big((1 << 20) - 1, 'a');
  server_ = std::make_unique<Server>(
      [big](Request& r, ResponseWriter& w) {
        if (r.path() == "/big") {
          (void)w.write(big);
          return;
        }
        Result<std::string_view> body = r.body();
        (void)w.write(body ? std::to_string(body->size()) : "<error>");
      },
      options);
  ASSERT_TRUE(server_->listen("127.0.0.1:0"));
  auto get = [](std::string_view path, std::string_view principal) {
    std::string h = "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n";
    if (!principal.empty()) h += "Authorization: " + std::string(principal) + "\r\n";
    return h + "Connection: close\r\n\r\n";
  };
  std::unique_ptr<RawConn> unread = NonReader(port(), "127.0.0.2");
  unread->send(get("/big", "Bearer party"));
  struct Case {
    std::string name;
    const char* source;
    std::string principal;
  };
  const Case cases[] = {
      {"its principal from another address", "127.0.0.3", "Bearer party"},
      {"its address without a credential", "127.0.0.2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    // Once the unread answer is queued, the party's every request waits and is refused.
    ASSERT_TRUE(WaitUntil(
        [&] {
          RawConn next(port(), c.source);
          next.send(get("/small", c.principal));
          got = next.read_all();
          return got.starts_with("HTTP/1.1 503 Service Unavailable\r\n");
        },
        60s))
        << got;
    EXPECT_NE(got.find("Retry-After: "), std::string::npos) << got;
  }
  RawConn other(port(), "127.0.0.4");
  other.send(Head("/post", 100000, "Bearer other") + std::string(100000, 'b'));
  EXPECT_TRUE(other.read_all().ends_with("\r\n\r\n100000"));
  // Once its client leaves, the party is served again.
  unread.reset();
  std::string after;
  ASSERT_TRUE(WaitUntil(
      [&] {
        RawConn next(port(), "127.0.0.3");
        next.send(get("/small", "Bearer party"));
        after = next.read_all();
        return after.starts_with("HTTP/1.1 200 OK\r\n");
      },
      60s))
      << after;
}

// Bodies one address has the loops read at once are few, whatever their size: its next body
// waits, then 503, while another address's body is served.
TEST_F(FrameSharesTest, AnAddressReadsFewBodiesAtOnce) {
  ServerOptions options;
  options.bodies_per_address = 2;
  options.share_wait = 500ms;
  options.body_timeout = 1h;
  options.body_min_rate = 0;
  start(options);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConn>(port(), "127.0.0.2"));
    slow.back()->send(Head("/whole", 1000, "") + "x");
  }
  std::string got;
  // The two before it may still be on their way in: it is refused once they are read.
  ASSERT_TRUE(WaitUntil(
      [&] {
        RawConn third(port(), "127.0.0.2");
        third.send(Head("/whole", 2, "") + "ok");
        got = third.read_all();
        return got.starts_with("HTTP/1.1 503 Service Unavailable\r\n");
      },
      60s))
      << got;
  RawConn other(port(), "127.0.0.3");
  other.send(Head("/whole", 2, "") + "ok");
  EXPECT_TRUE(other.read_all().ends_with("\r\n\r\n2"));
  // Bodies that were read whole leave the count.
  slow[0]->send(std::string(999, 'x'));
  EXPECT_TRUE(slow[0]->read_all().ends_with("\r\n\r\n1000"));
  RawConn again(port(), "127.0.0.2");
  again.send(Head("/whole", 2, "") + "ok");
  EXPECT_TRUE(again.read_all().ends_with("\r\n\r\n2"));
}

// Four parties that hold every upload place with uploads that never end leave a fifth served
// within its wait: an upload past its time is ended with 408 once another waits for its place.
TEST_F(FrameSharesTest, UploadsPastTheirTimeMakeRoomForAPartyThatWaits) {
  ServerOptions options;
  options.handler_threads = 16;  // four upload places
  options.share_wait = 60s;
  options.body_timeout = 1h;
  options.body_min_rate = 0;
  options.upload_place_time = 1s;
  start(options);
  std::vector<std::unique_ptr<RawConn>> holders;
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (const char* source : sources) {
    holders.push_back(std::make_unique<RawConn>(port(), source));
    holders.back()->send(Head("/upload", 1000, std::string("Bearer ") + source) + "x");
  }
  ASSERT_TRUE(WaitUntil([&] { return started_ == 4; }, 60s));
  RawConn fifth(port(), "127.0.0.6");
  fifth.send(Head("/upload", 5, "Bearer fifth") + "hello");
  std::string got = fifth.read_all();
  EXPECT_TRUE(got.ends_with("\r\n\r\n5")) << got;
  // At least one of the four made room, with 408.
  auto answered = [&] {
    std::vector<RawConn*> ready;
    for (auto& h : holders) {
      pollfd p{h->fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) ready.push_back(h.get());
    }
    return ready;
  };
  ASSERT_TRUE(WaitUntil([&] { return !answered().empty(); }, 60s));
  for (RawConn* h : answered()) {
    std::string cut = h->read_all();
    EXPECT_TRUE(cut.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << cut;
  }
  // Without anyone waiting, an upload past its time goes on.
  RawConn lone(port(), "127.0.0.7");
  lone.send(Head("/upload", 6, "Bearer lone") + "x");
  std::this_thread::sleep_for(1500ms);  // past its time (no result depends on the length)
  lone.send("yzzzz");
  EXPECT_TRUE(lone.read_all().ends_with("\r\n\r\n6"));
}

}  // namespace
}  // namespace ludra::net
