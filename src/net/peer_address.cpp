#include "net/peer_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

AddressKind KindOfV4(uint32_t host_order) {
  uint32_t first = host_order >> 24;
  if (first == 127 || first == 0) return AddressKind::local_host;
  if ((host_order >> 16) == ((169u << 8) | 254u)) return AddressKind::link_local;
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
