#include "net/peer_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/text.h"
#include "base/url.h"

namespace ludra::net {

namespace {

// How long a resolved answer is kept: short enough that a moved host is judged anew soon.
constexpr std::chrono::seconds kKeepFor{30};
// Hosts are named by runners' registrations; past this many the kept answers start over.
constexpr size_t kMaxKept = 4096;

// This machine's interfaces are read again once their addresses are this old: an address added
// or moved is seen soon, and the kernel is asked rarely.
constexpr std::chrono::seconds kOwnAddressesFor{30};

using Clock = std::chrono::steady_clock;

// The addresses of this machine's own interfaces: a service bound to all of them answers on each,
// so each is the local host as much as 127.0.0.1 is.
struct OwnAddresses {
  std::vector<uint32_t> v4;  // host order
  std::vector<std::array<uint8_t, 16>> v6;
  Clock::time_point read_at;
};

std::shared_ptr<const OwnAddresses> ReadOwnAddresses(Clock::time_point now,
                                                     const OwnAddresses* before) {
  ifaddrs* list = nullptr;
  // Unreadable for once: the addresses known before still hold.
  if (::getifaddrs(&list) != 0) {
    auto kept = std::make_shared<OwnAddresses>(before != nullptr ? *before : OwnAddresses{});
    kept->read_at = now;
    return kept;
  }
  auto own = std::make_shared<OwnAddresses>();
  own->read_at = now;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      own->v4.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(),
                  reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr,
                  bytes.size());
      own->v6.push_back(bytes);
    }
  }
  ::freeifaddrs(list);
  return own;
}

// The addresses as this thread last took them: each thread looks at the shared list only when
// its own copy has aged, so a hot path takes no lock.
const OwnAddresses& Own() {
  static std::mutex mu;
  static std::shared_ptr<const OwnAddresses> shared;  // under mu
  thread_local std::shared_ptr<const OwnAddresses> mine;
  Clock::time_point now = Clock::now();
  if (mine == nullptr || now - mine->read_at >= kOwnAddressesFor) {
    std::lock_guard lock(mu);
    if (shared == nullptr || now - shared->read_at >= kOwnAddressesFor) {
      shared = ReadOwnAddresses(now, shared.get());
    }
    mine = shared;
  }
  return *mine;
}

AddressKind KindOfV4(uint32_t host_order) {
  uint32_t first = host_order >> 24;
  if (first == 127 || first == 0) return AddressKind::local_host;
  if ((host_order >> 16) == ((169u << 8) | 254u)) return AddressKind::link_local;
  const std::vector<uint32_t>& own = Own().v4;
  if (std::find(own.begin(), own.end(), host_order) != own.end()) return AddressKind::local_host;
  return AddressKind::outside;
}

AddressKind KindOfV6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static constexpr uint8_t kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) {
    return AddressKind::local_host;  // :: and ::1
  }
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::link_local;  // fe80::/10
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) {
    uint32_t v4 =
        (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return KindOfV4(v4);
  }
  for (const std::array<uint8_t, 16>& own : Own().v6) {
    if (std::memcmp(b, own.data(), own.size()) == 0) return AddressKind::local_host;
  }
  return AddressKind::outside;
}

std::vector<AddressKind> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<AddressKind> kinds;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return kinds;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) kinds.push_back(KindOf(a->ai_addr));
  ::freeaddrinfo(found);
  return kinds;
}

struct Kept {
  AddressKind kind;
  std::chrono::steady_clock::time_point until;
};

struct KeptHosts {
  std::mutex mu;
  std::unordered_map<std::string, Kept> hosts;
  Resolver resolver;  // empty: the system's
};

KeptHosts& Hosts() {
  static KeptHosts kept;
  return kept;
}

// The kind of a numeric host, or nullopt for a name.
std::optional<AddressKind> NumericKind(const std::string& host) {
  in6_addr v6{};
  // A zone ("fe80::1%eth0") names the interface, not the address.
  std::string bare = host.substr(0, host.find('%'));
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return KindOfV6(v6);
  // inet_aton reads every form the resolver takes: "127.1", "0x7f000001", "2130706433", octal.
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) return KindOfV4(ntohl(v4.s_addr));
  return std::nullopt;
}

}  // namespace

AddressKind KindOf(const sockaddr* address) {
  if (address == nullptr) return AddressKind::outside;
  if (address->sa_family == AF_INET) {
    return KindOfV4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    return KindOfV6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return AddressKind::outside;
}

AddressKind HostKind(std::string_view raw) {
  std::string host = text::ascii_lower(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (host.ends_with('.')) host.pop_back();
  if (host.empty()) return AddressKind::outside;
  if (auto numeric = NumericKind(host)) return *numeric;
  // Names under "localhost" are the local host wherever they are looked up.
  if (host == "localhost" || host.ends_with(".localhost")) return AddressKind::local_host;

  KeptHosts& kept = Hosts();
  auto now = std::chrono::steady_clock::now();
  Resolver resolver;
  {
    std::lock_guard lock(kept.mu);
    auto it = kept.hosts.find(host);
    if (it != kept.hosts.end() && it->second.until > now) return it->second.kind;
    resolver = kept.resolver;
  }
  std::vector<AddressKind> kinds = resolver ? resolver(host) : SystemResolve(host);
  AddressKind worst = AddressKind::outside;
  for (AddressKind k : kinds) worst = std::max(worst, k);
  std::lock_guard lock(kept.mu);
  if (kept.hosts.size() >= kMaxKept) kept.hosts.clear();
  kept.hosts[host] = Kept{worst, now + kKeepFor};
  return worst;
}

AddressKind UrlHostKind(std::string_view raw) {
  auto parsed = url::parse(url::without_user_info(raw));
  if (!parsed) return AddressKind::outside;
  return HostKind(parsed->hostname());
}

void SetResolverForTest(Resolver resolver) {
  KeptHosts& kept = Hosts();
  std::lock_guard lock(kept.mu);
  kept.resolver = std::move(resolver);
  kept.hosts.clear();
}

}  // namespace ludra::net
