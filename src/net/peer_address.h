// Which addresses an outgoing call reaches: the coordinator's own host (loopback, the unspecified
// address, which connects there too, and every address of this machine's own interfaces),
// link-local neighbours (a cloud's metadata service among them), or anything else, private fleet
// networks included. Judged on parsed and resolved addresses, never on how a name is spelled.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ludra::net {

// Ordered from harmless to worst: a host with several addresses is as bad as its worst.
enum class AddressKind { outside, local_host, link_local };

// IPv4 127/8 and 0/8 are the local host, 169.254/16 link-local; IPv6 ::1 and :: the local host,
// fe80::/10 link-local; an IPv4-mapped IPv6 address is judged as its IPv4 address. Any other
// address of one of this machine's interfaces (read again every 30 s) is the local host too.
AddressKind KindOf(const sockaddr* address);

// The kind of a host as a URL names it ("name", "127.1", "[::1]", "2130706433"): numeric forms as
// the system's resolver reads them, names under "localhost" as the local host, other names by what
// they resolve to (the worst of their addresses). A name that does not resolve within the
// resolver's deadline is outside: no call can reach it. The call itself must still check the peer
// it connects to (names change).
AddressKind HostKind(std::string_view host);

// The kind of the host of an absolute URL; outside when it has none.
AddressKind UrlHostKind(std::string_view url);

// Names are resolved off the caller's path: by threads of their own, each name once at a time,
// with a deadline (kResolveDeadline), and the answer, or the failure, kept for kResolveKeepFor.
// A kept answer that has aged is still given while the name is resolved again, so a known name
// never waits; a caller waits only for a name it has no answer for, and never past the deadline
// of that name's resolution.
inline constexpr std::chrono::seconds kResolveDeadline{2};
inline constexpr std::chrono::seconds kResolveKeepFor{30};

// What is known of a host now.
struct HostAnswer {
  enum class State {
    known,       // kind holds
    pending,     // first resolution still running, inside its deadline
    unresolved,  // the name did not resolve, or not within its deadline
  };
  State state = State::known;
  AddressKind kind = AddressKind::outside;
  // True for the first caller told that the name did not resolve since it last did: it says so
  // once (a log line), the others stay quiet.
  bool first_unresolved = false;
};

// The host's answer, waiting at most wait (and never past its resolution's deadline) for a name
// that has none yet. A wait of zero waits on nothing.
HostAnswer JudgeHost(std::string_view host, std::chrono::steady_clock::duration wait);
HostAnswer JudgeUrlHost(std::string_view url, std::chrono::steady_clock::duration wait);

// Starts resolving the host of url when it is a name with no fresh answer; never waits.
void ResolveAhead(std::string_view url);

// A stand-in for the system's resolver (empty restores it), and forgetting the kept answers.
// Resolutions the last resolver still runs are not waited for; their answers are dropped.
using Resolver = std::function<std::vector<AddressKind>(const std::string& host)>;
void SetResolverForTest(Resolver resolver);

}  // namespace ludra::net
