#include "api/party.h"

#include "api/context.h"
#include "api/rate_limiter.h"
#include "base/crypto.h"
#include "net/peer_address.h"

namespace ludra::api {

namespace {

// Credentials are kept as their digests, as the store keeps them: the table holds no secret.
std::string DigestOf(std::string_view credential) { return crypto::sha256_hex(credential); }

}  // namespace

PartyKey ShareParty(const records::Principal& p, std::string_view scope,
                    std::string_view client_ip) {
  if (p.id.empty()) return {};
  // A login mints a session, so a session's own party would be a fresh one per login.
  if (!p.account.empty()) return {"acct:" + std::string(scope) + p.account, ""};
  std::string token = "tok:" + std::string(scope) + p.id;
  // One token joins a whole fleet: each machine is a party of its own, and the fleet together
  // is bounded as a group, so the one token on many addresses cannot take what all share.
  if (p.role == "runner") return {token + "@" + std::string(client_ip), token};
  return {token, ""};
}

net::ShareHolder HolderOf(const net::Request& r) {
  std::string client = net::address_key(ClientIPOf(r));
  PartyKey party = ShareParty(PrincipalFrom(r), "", client);
  return {std::move(client), std::move(party.key), std::move(party.group)};
}

void PartyBook::Learn(std::string_view credential, const records::Principal& p,
                      std::string_view scope) {
  if (credential.empty() || p.id.empty()) return;
  PartyKey party = ShareParty(p, scope, "");
  Known known{party.group.empty() ? party.key : party.group, !party.group.empty()};
  std::string digest = DigestOf(credential);
  std::lock_guard lock(mu_);
  if (Known* k = table_.Use(digest)) {
    *k = std::move(known);
    return;
  }
  if (table_.size() >= kMaxEntries) table_.Erase(table_.begin());
  table_.Add(std::move(digest), std::move(known));
}

void PartyBook::Forget(std::string_view credential) {
  std::string digest = DigestOf(credential);
  std::lock_guard lock(mu_);
  table_.Erase(digest);
}

net::RequestParty PartyBook::Find(std::string_view credential, std::string_view client) {
  if (credential.empty()) return {};
  std::string digest = DigestOf(credential);
  {
    std::lock_guard lock(mu_);
    if (const Known* k = table_.Use(digest)) {
      if (!k->per_machine) return {k->key, ""};
      return {k->key + "@" + std::string(client), k->key};
    }
  }
  // Not known (yet): a credential that was never checked buys nothing; the request counts under
  // its address alone, as one without a credential does.
  return {};
}

size_t PartyBook::SizeForTest() {
  std::lock_guard lock(mu_);
  return table_.size();
}

PartyBook& Parties() {
  static auto* book = new PartyBook();
  return *book;
}

}  // namespace ludra::api
