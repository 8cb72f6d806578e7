// Who a request is, as every shared resource counts it: one key for a party at every door (the
// frame's shares, the long-answer places, the rate limiter, the relays). A person is one party
// whatever addresses they come from and however often they sign in; a runner-role token is a party
// per machine, all its machines together a group with a bound of its own; any other token is a
// party of its own; a request without a credential is its address.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/lru_table.h"
#include "net/server.h"
#include "net/shares.h"
#include "records/auth.h"

namespace ludra::api {

struct PartyKey {
  std::string key;    // empty when the principal is none
  std::string group;  // the key its machines share (runner-role tokens); empty for none
};

// The party of an authenticated principal (scope tells tenants apart, "" in single mode) coming
// from client_ip.
PartyKey ShareParty(const records::Principal& p, std::string_view scope,
                    std::string_view client_ip);

// The holder a request's claims on places count under: its client's address (an IPv6 client by
// its /64) and its party.
net::ShareHolder HolderOf(const net::Request& r);

// What the frame knows of credentials before any handler ran: the authentication layer tells it
// which party a credential turned out to be, and the frame's shares count later requests that
// carry it under that party, on every connection and from every address. A credential never
// authenticated counts for nothing: its requests are their address's. At most kMaxEntries are kept,
// the least recently used dropped first. Safe from any thread.
class PartyBook {
 public:
  static constexpr size_t kMaxEntries = 100000;

  void Learn(std::string_view credential, const records::Principal& p, std::string_view scope);
  // A credential that no longer authenticates (revoked, expired) is counted as itself again.
  void Forget(std::string_view credential);
  // The frame's party for a request carrying credential ("" for none) from client.
  net::RequestParty Find(std::string_view credential, std::string_view client);
  size_t SizeForTest();

 private:
  struct Known {
    std::string key;  // the party's key, without the machine for a fleet's token
    bool per_machine = false;
  };
  std::mutex mu_;
  LruTable<Known> table_;  // by the credential's digest; guarded by mu_
};

PartyBook& Parties();

}  // namespace ludra::api
