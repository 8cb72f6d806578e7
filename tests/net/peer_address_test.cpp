/*
 * These tests sort hosts, URLs and socket addresses into outside, local_host and link_local.
 * Literal addresses in any numeric spelling, and localhost names, are judged directly. Other names
 * go to a resolver that SetResolverForTest swaps in. A name takes the worst kind among its
 * addresses, a name with no addresses counts as outside, and results are cached across calls.
 * JudgeHost and JudgeUrlHost add a wait bound and report pending, known or unresolved, so each
 * test that installs a resolver clears it with an empty one before ending.
 */
#include "net/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/own_address.h"
#include "support/wait.h"

namespace ludra::net {
namespace {

// Lets EXPECT_STREQ print a readable kind on failure; "?" covers a value outside the three
// enumerators.
const char* Name(AddressKind k) {
  switch (k) {
    case AddressKind::outside:
      return "outside";
    case AddressKind::local_host:
      return "local_host";
    case AddressKind::link_local:
      return "link_local";
  }
  return "?";
}

TEST(PeerAddress, HostsAreJudgedByTheAddressTheyName) {
  struct Case {
    std::string host;
    AddressKind kind;
  };
  // Every spelling of a loopback or unspecified address counts as local_host: shortened, decimal,
  // hex, octal, bracketed, or IPv4-mapped IPv6. The edges are fe80 to febf as link_local, fec0 and
  // 169.255 as outside, and the empty string as outside.
  const std::vector<Case> cases = {
      {"127.0.0.1", AddressKind::local_host},
      {"127.0.0.2", AddressKind::local_host},
      {"127.1", AddressKind::local_host},
      {"2130706433", AddressKind::local_host},
      {"0x7f000001", AddressKind::local_host},
      {"0177.0.0.1", AddressKind::local_host},
      {"0.0.0.0", AddressKind::local_host},
      {"0", AddressKind::local_host},
      {"[::1]", AddressKind::local_host},
      {"::1", AddressKind::local_host},
      {"[::]", AddressKind::local_host},
      {"[::ffff:127.0.0.1]", AddressKind::local_host},
      {"[0:0:0:0:0:ffff:7f00:1]", AddressKind::local_host},
      {"LOCALHOST", AddressKind::local_host},
      {"localhost.", AddressKind::local_host},
      {"api.localhost", AddressKind::local_host},
      {"169.254.169.254", AddressKind::link_local},
      {"[fe80::1]", AddressKind::link_local},
      {"[fe80::1%eth0]", AddressKind::link_local},
      {"[febf::1]", AddressKind::link_local},
      {"[::ffff:169.254.1.1]", AddressKind::link_local},
      {"10.0.0.1", AddressKind::outside},
      {"172.16.0.1", AddressKind::outside},
      {"192.168.0.1", AddressKind::outside},
      {"[fd00::1]", AddressKind::outside},
      {"[fec0::1]", AddressKind::outside},
      {"8.8.8.8", AddressKind::outside},
      {"128.0.0.1", AddressKind::outside},
      {"169.255.0.1", AddressKind::outside},
      {"[::2]", AddressKind::outside},
      {"", AddressKind::outside},
  };
  for (const Case& c : cases) {
    // Streaming the host names the failing case.
    EXPECT_STREQ(Name(HostKind(c.host)), Name(c.kind)) << c.host;
  }
}

TEST(PeerAddress, NamesAreJudgedByTheirWorstAddressAndKeptForAWhile) {
  std::atomic<int> lookups{0};
  SetResolverForTest([&](const std::string& host) {
    ++lookups;
    if (host == "mixed.example") {
      return std::vector{AddressKind::outside, AddressKind::local_host};
    }
    if (host == "meta.example") return std::vector{AddressKind::link_local};
    if (host == "fleet.example") return std::vector{AddressKind::outside};
    return std::vector<AddressKind>{};  // does not resolve
  });
  // The differing case still reaches the resolver. Of outside and local_host, the worse one,
  // local_host, wins.
  EXPECT_EQ(HostKind("Mixed.Example"), AddressKind::local_host);
  EXPECT_EQ(HostKind("meta.example"), AddressKind::link_local);
  EXPECT_EQ(HostKind("fleet.example"), AddressKind::outside);
  EXPECT_EQ(HostKind("nowhere.example"), AddressKind::outside);
  // Four distinct names, four lookups. The next call, in another case, is answered from the cache
  // without a lookup.
  EXPECT_EQ(lookups.load(), 4);
  EXPECT_EQ(HostKind("mixed.example"), AddressKind::local_host);
  EXPECT_EQ(lookups.load(), 4);

  EXPECT_EQ(UrlHostKind("http://user:p@ss@mixed.example:80/x?y#z"), AddressKind::local_host);
  EXPECT_EQ(UrlHostKind("http://[::1]:11434/"), AddressKind::local_host);
  EXPECT_EQ(UrlHostKind("no url at all"), AddressKind::outside);
  // Clears the resolver so later tests do not reach this lambda.
  SetResolverForTest({});
}

// A name whose server never answers: a caller that may not wait is told at once that there is no
// answer yet, one that may wait is told the name did not resolve once its resolution's deadline
// has passed, and only the first one told is asked to say so. Other names go on meanwhile, and the
// late answer is taken when it comes.
TEST(PeerAddress, ANameThatNeverAnswersHoldsNoCallerPastItsDeadline) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::atomic<int> quiet_asked{0};
  // The resolver thread for quiet.example blocks on the gate until open_gate runs, so the name
  // stays unanswered.
  SetResolverForTest([&](const std::string& host) {
    if (host == "quiet.example") {
      ++quiet_asked;
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return gate_open; });
      return std::vector{AddressKind::link_local};
    }
    return std::vector{AddressKind::outside};
  });
  auto open_gate = [&] {
    std::lock_guard lock(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  };
  using State = HostAnswer::State;
  const auto forever = std::chrono::hours(1);

  // An empty duration means the caller may not wait. The trailing dot and case still name the same
  // host, as quiet_asked stays at 1.
  HostAnswer at_once = JudgeUrlHost("http://Quiet.Example.:11434/x", {});
  EXPECT_EQ(at_once.state, State::pending);
  EXPECT_FALSE(at_once.first_unresolved);
  HostAnswer other = JudgeHost("fleet.example", forever);
  EXPECT_EQ(other.state, State::known);
  EXPECT_STREQ(Name(other.kind), "outside");

  HostAnswer waited = JudgeHost("quiet.example", forever);
  EXPECT_EQ(waited.state, State::unresolved);
  EXPECT_TRUE(waited.first_unresolved);
  HostAnswer again = JudgeHost("quiet.example", forever);
  EXPECT_EQ(again.state, State::unresolved);
  EXPECT_FALSE(again.first_unresolved) << "said once";
  // While unresolved, the plain HostKind answer is outside.
  EXPECT_STREQ(Name(HostKind("quiet.example")), "outside");
  ResolveAhead("http://quiet.example/");  // still being resolved: not asked again
  EXPECT_EQ(quiet_asked.load(), 1);

  open_gate();
  // Polls without waiting until the late answer has been cached.
  EXPECT_TRUE(
      testing::WaitUntil([] { return JudgeHost("quiet.example", {}).state == State::known; },
                         std::chrono::seconds(60)));
  EXPECT_STREQ(Name(JudgeHost("quiet.example", {}).kind), "link_local");
  EXPECT_EQ(quiet_asked.load(), 1);
  SetResolverForTest({});
}

// A service bound to all interfaces answers on the machine's other addresses too: each of them is
// the local host, in every form that names it.
TEST(PeerAddress, ThisMachinesOwnAddressesAreTheLocalHost) {
  std::optional<std::string> own = testing::OwnOutsideIPv4();
  if (!own) GTEST_SKIP() << "this machine has only loopback addresses";
  in_addr v4{};
  ASSERT_EQ(::inet_pton(AF_INET, own->c_str(), &v4), 1);
  for (const std::string& host :
       {*own, "[::ffff:" + *own + "]", std::to_string(ntohl(v4.s_addr))}) {
    EXPECT_STREQ(Name(HostKind(host)), "local_host") << host;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr = v4;
  // A peer's socket address is judged by the same rule as its host string.
  EXPECT_STREQ(Name(KindOf(reinterpret_cast<const sockaddr*>(&peer))), "local_host");
  EXPECT_STREQ(Name(UrlHostKind("http://" + *own + ":11434")), "local_host");
}

}  // namespace
}  // namespace ludra::net
