#include "net/peer_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/run_slots.h"
#include "base/text.h"
#include "base/url.h"

namespace ludra::net {

namespace {

// Hosts are named by runners' registrations; past this many the settled answers start over.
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

// What is kept of one name.
struct Entry {
  bool answered = false;    // an answer is held: resolvable and kind
  bool resolvable = false;  // it resolved, to kind
  AddressKind kind = AddressKind::outside;
  Clock::time_point until;  // the answer is fresh until then
  bool in_flight = false;   // a resolution is queued or running
  Clock::time_point started;
  bool told = false;  // its failure was told since it last resolved
};

// The kept names and the threads that resolve them. Never destroyed: a resolver thread stuck in
// the system's resolver may outlive everything else at the process's end.
struct KeptHosts {
  std::mutex mu;
  std::condition_variable answered;
  std::unordered_map<std::string, Entry> hosts;
  std::deque<std::string> queue;  // names waiting for a thread
  size_t running = 0;             // resolver threads of this generation
  uint64_t generation = 0;        // a new resolver starts a new one
  Resolver resolver;              // empty: the system's
};

// Resolver threads at once: a name whose server never answers holds one for the system
// resolver's whole time-out, so the names beyond these wait in the queue, never a caller.
constexpr size_t kMaxResolving = 16;

KeptHosts& Hosts() {
  static auto* kept = new KeptHosts;
  return *kept;
}

void ResolveQueued(uint64_t generation) {
  KeptHosts& kept = Hosts();
  std::unique_lock lock(kept.mu);
  while (kept.generation == generation && !kept.queue.empty()) {
    std::string host = std::move(kept.queue.front());
    kept.queue.pop_front();
    Resolver resolver = kept.resolver;
    lock.unlock();
    std::vector<AddressKind> kinds = resolver ? resolver(host) : SystemResolve(host);
    lock.lock();
    if (kept.generation != generation) return;
    auto it = kept.hosts.find(host);
    if (it == kept.hosts.end()) continue;
    Entry& e = it->second;
    e.in_flight = false;
    e.answered = true;
    e.until = Clock::now() + kResolveKeepFor;
    e.resolvable = !kinds.empty();
    if (e.resolvable) {
      e.kind = *std::max_element(kinds.begin(), kinds.end());
      e.told = false;
    }
    kept.answered.notify_all();
  }
  if (kept.generation == generation) --kept.running;
}

// Queues host's resolution, and starts a thread for it when fewer than the most run. Under mu.
void StartResolving(KeptHosts& kept, const std::string& host, Entry& e, Clock::time_point now) {
  e.in_flight = true;
  e.started = now;
  kept.queue.push_back(host);
  if (kept.running >= kMaxResolving) return;
  try {
    std::thread(ResolveQueued, kept.generation).detach();
    ++kept.running;
  } catch (const std::system_error&) {
    // No thread for now: the name waits for the next one that starts.
  }
}

// The entry of host with a resolution started when it has no fresh answer. Under mu.
Entry& Fresh(KeptHosts& kept, const std::string& host, Clock::time_point now) {
  auto it = kept.hosts.find(host);
  if (it == kept.hosts.end()) {
    if (kept.hosts.size() >= kMaxKept) {
      std::erase_if(kept.hosts, [](const auto& kv) { return !kv.second.in_flight; });
    }
    it = kept.hosts.emplace(host, Entry{}).first;
  }
  Entry& e = it->second;
  if (!e.in_flight && (!e.answered || now >= e.until)) StartResolving(kept, host, e, now);
  return e;
}

// The host as judged: lower case, without brackets or a final dot.
std::string HostForm(std::string_view raw) {
  std::string host = text::ascii_lower(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (host.ends_with('.')) host.pop_back();
  return host;
}

// The kind of a host that needs no resolver: numeric forms, names under "localhost" and the
// empty host; nullopt for a name.
std::optional<AddressKind> KnownWithoutResolver(const std::string& host);

std::string UrlHost(std::string_view raw) {
  auto parsed = url::parse(url::without_user_info(raw));
  return parsed ? parsed->hostname() : std::string();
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

std::optional<AddressKind> KnownWithoutResolver(const std::string& host) {
  if (host.empty()) return AddressKind::outside;
  if (auto numeric = NumericKind(host)) return *numeric;
  // Names under "localhost" are the local host wherever they are looked up.
  if (host == "localhost" || host.ends_with(".localhost")) return AddressKind::local_host;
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

HostAnswer JudgeHost(std::string_view raw, Clock::duration wait) {
  std::string host = HostForm(raw);
  if (auto known = KnownWithoutResolver(host)) return HostAnswer{.kind = *known};

  KeptHosts& kept = Hosts();
  std::unique_lock lock(kept.mu);
  Clock::time_point now = Clock::now();
  Entry* e = &Fresh(kept, host, now);
  // A first resolution is waited for while its deadline lasts, never after: a name past it is
  // unresolved at once, without giving up the thread's run slot.
  Clock::time_point until =
      wait > Clock::duration::zero() ? std::min(now + wait, e->started + kResolveDeadline) : now;
  if (e->in_flight && !e->answered && until > now) {
    const uint64_t generation = kept.generation;
    auto settled = [&] {
      auto it = kept.hosts.find(host);
      return kept.generation != generation || it == kept.hosts.end() || !it->second.in_flight;
    };
    BlockingWait marked;
    kept.answered.wait_until(lock, until, settled);
    auto it = kept.hosts.find(host);
    if (it == kept.hosts.end()) return HostAnswer{.state = HostAnswer::State::pending};
    e = &it->second;
    now = Clock::now();
  }
  auto unresolved = [e] {
    HostAnswer a{.state = HostAnswer::State::unresolved};
    a.first_unresolved = !e->told;
    e->told = true;
    return a;
  };
  // A resolution past its deadline counts as a failure, whatever was known before: its answer,
  // when it comes, is taken then.
  if (e->in_flight && now - e->started >= kResolveDeadline) return unresolved();
  if (!e->answered) return HostAnswer{.state = HostAnswer::State::pending};
  if (!e->resolvable) return unresolved();
  return HostAnswer{.kind = e->kind};
}

HostAnswer JudgeUrlHost(std::string_view raw, Clock::duration wait) {
  return JudgeHost(UrlHost(raw), wait);
}

void ResolveAhead(std::string_view raw) {
  std::string host = HostForm(UrlHost(raw));
  if (KnownWithoutResolver(host)) return;
  KeptHosts& kept = Hosts();
  std::lock_guard lock(kept.mu);
  (void)Fresh(kept, host, Clock::now());
}

AddressKind HostKind(std::string_view raw) {
  HostAnswer a = JudgeHost(raw, kResolveDeadline);
  return a.state == HostAnswer::State::known ? a.kind : AddressKind::outside;
}

AddressKind UrlHostKind(std::string_view raw) { return HostKind(UrlHost(raw)); }

void SetResolverForTest(Resolver resolver) {
  KeptHosts& kept = Hosts();
  std::lock_guard lock(kept.mu);
  kept.resolver = std::move(resolver);
  kept.hosts.clear();
  kept.queue.clear();
  kept.running = 0;
  ++kept.generation;
  kept.answered.notify_all();
}

}  // namespace ludra::net
