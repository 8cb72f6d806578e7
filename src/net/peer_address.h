// Which addresses an outgoing call reaches: the coordinator's own host (loopback, the unspecified
// address, which connects there too, and every address of this machine's own interfaces),
// link-local neighbours (a cloud's metadata service among them), or anything else, private fleet
// networks included. Judged on parsed and resolved addresses, never on how a name is spelled.
#pragma once

#include <sys/socket.h>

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
// they resolve to (the worst of their addresses). A name that does not resolve is outside: no
// call can reach it. Answers are kept per host for a short while, so that a hot path resolves
// rarely; the call itself must still check the peer it connects to (names change).
AddressKind HostKind(std::string_view host);

// The kind of the host of an absolute URL; outside when it has none.
AddressKind UrlHostKind(std::string_view url);

// A stand-in for the system's resolver (empty restores it), and forgetting the kept answers.
using Resolver = std::function<std::vector<AddressKind>(const std::string& host)>;
void SetResolverForTest(Resolver resolver);

}  // namespace ludra::net
