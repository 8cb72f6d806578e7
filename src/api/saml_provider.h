// The SAML service provider as a configuration makes it, built once and lent to requests, and the
// places SAML's anonymous steps run in.
//
// Building lasso's server (keys, both metadata documents) costs tens of milliseconds of one
// processor, and anyone may ask for one (the metadata, the sign-in redirect, any post to the
// assertion consumer service). So a configuration's provider is built once and kept until the
// configuration or the identity provider's metadata changes; lasso's server objects are not
// thread-safe, so each request borrows one alone from its configuration's pool. The steps that
// remain (parsing and verifying a response) run in a few places, one address holding one.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/saml.h"
#include "base/error.h"
#include "net/request.h"
#include "records/settings.h"

struct _LassoServer;

namespace ludra::api::saml {

// What the handlers read beside lasso's server.
struct Provider {
  std::string metadata;  // the coordinator's own document
  IdpInfo idp;
  std::string entity_id;
  std::string acs_url;
};

struct ServerFree {
  void operator()(_LassoServer* s) const;
};
using ServerPtr = std::unique_ptr<_LassoServer, ServerFree>;

struct Built;

// One built server lent to one request, given back to its configuration's pool at the end. Make
// lasso's objects over server() inside the lease's life.
class ProviderLease {
 public:
  ProviderLease(std::shared_ptr<Built> built, ServerPtr server);
  ProviderLease(ProviderLease&&) noexcept;
  ProviderLease& operator=(ProviderLease&&) = delete;
  ~ProviderLease();

  const Provider& provider() const;
  _LassoServer* server() const { return server_.get(); }

 private:
  std::shared_ptr<Built> built_;
  ServerPtr server_;
};

// The identity provider's metadata of cfg: its own text, or fetched from its address (kept a few
// minutes, provider_calls.h). Errc::unavailable when it cannot be had now.
[[nodiscard]] Result<std::string> IdpMetadataOf(std::stop_token stop,
                                                const records::SAMLConfig& cfg);

// The provider of cfg and idp_xml (IdpMetadataOf) for the store at store_key: the kept one when
// they are what it was built from, else built now and kept.
[[nodiscard]] Result<ProviderLease> LeaseProvider(std::string_view store_key,
                                                  const records::SAMLConfig& cfg,
                                                  std::string idp_xml);

// The coordinator's own metadata of cfg, which needs nothing of the identity provider.
[[nodiscard]] Result<std::string> OwnMetadata(const records::SAMLConfig& cfg);

// lasso servers built since the process started.
size_t ProviderBuildsForTest();

// Held while SAML's CPU-heavy steps of one anonymous request run: two at once in the process, one
// a client address (IPv6 by /64), a few more waiting up to 2 s. Null when none came free: the
// request answers 503.
class Place;
struct PlaceFree {
  void operator()(Place* p) const;
};
using PlacePtr = std::unique_ptr<Place, PlaceFree>;
[[nodiscard]] PlacePtr TakePlace(const net::Request& r);

}  // namespace ludra::api::saml
