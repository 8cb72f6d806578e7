#include "api/saml_provider.h"

#include <libxml/parser.h>
// lasso after libxml2.
#include <lasso/lasso.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "api/provider_calls.h"
#include "api/rate_limiter.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/lru_table.h"
#include "base/run_slots.h"
#include "base/url.h"
#include "net/http_client.h"
#include "net/places.h"

namespace ludra::api::saml {

namespace {

// Identity-provider metadata is a few kilobytes; a provider that sends more is not read on.
constexpr size_t kMaxMetadataBytes = 1024 * 1024;
// Configurations kept (one per tenant that signs on); past it the least recently used goes.
constexpr size_t kKeptProviders = 64;
// Built servers kept idle per configuration: as many as requests can use at once (the places).
constexpr size_t kIdleServers = 2;

void InitLasso() {
  static std::once_flag once;
  std::call_once(once, [] { lasso_init(); });
}

// The identity provider's calls share the 15 s time-out of every call to an identity provider.
const net::HttpClient& MetadataClient() {
  static const net::HttpClient client(std::chrono::seconds(15));
  return client;
}

// The first certificate of a PEM text, alone and as base64 DER, once the key is known to be its.
struct LoadedPair {
  std::string cert_pem;
  std::string cert_der_base64;
};

Result<LoadedPair> LoadKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) return fail(Errc::bad_input, "saml: parse SP keypair: no certificate in spCert");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return fail(Errc::bad_input, "saml: parse SP keypair: no private key in spKey");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return fail(Errc::bad_input, "saml: parse SP keypair: private key does not match public key");
  }
  int n = i2d_X509(cert.get(), nullptr);
  std::string der(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (n <= 0 || i2d_X509(cert.get(), &p) != n) {
    return fail(Errc::bad_input, "saml: parse SP cert: cannot encode");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  char* data = nullptr;
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return fail(Errc::other, "saml: parse SP cert: cannot write");
  }
  long len = BIO_get_mem_data(out.get(), &data);
  return LoadedPair{std::string(data, static_cast<size_t>(len)), crypto::base64_encode(der)};
}

// The identity provider's metadata at address, kept for a few minutes and fetched once at a time
// however many sign-ons ask (provider_calls.h). A failure names no address to the visitor: the
// detail goes to the log.
Result<std::string> FetchMetadata(std::stop_token stop, const std::string& address) {
  auto parsed = url::parse(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return fail(Errc::bad_input, "invalid metadata address");
  }
  // Fetched for the provider every request shares, not for the request that found it stale.
  auto body = KeptDocument(address, stop, {}, [&]() -> Result<FetchedDocument> {
    net::ClientRequest req;
    req.url = address;
    req.stop = stop;
    req.max_answer_bytes = kMaxMetadataBytes;
    auto resp = MetadataClient().send(req);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) {
      return fail(Errc::upstream, "metadata: status " + std::to_string(resp->status));
    }
    return FetchedDocument{std::move(resp->body), KeepFor(resp->headers)};
  });
  if (!body && body.error().code != Errc::unavailable) {
    log::line("saml: idp metadata: " + log::bounded(body.error().message));
    return fail(Errc::upstream, std::string(kProviderUnavailable));
  }
  return body;
}

std::atomic<size_t> servers_built{0};

}  // namespace

// A configuration's provider: what it was built from, and its idle servers.
struct Built {
  std::string digest;  // of everything the provider was built from
  Provider provider;
  std::string key_pem, cert_pem, idp_xml;

  std::mutex mu;
  std::vector<ServerPtr> idle;  // guarded by mu

  // A new lasso server from the kept inputs.
  Result<ServerPtr> MakeServer() const {
    InitLasso();
    ServerPtr server(lasso_server_new_from_buffers(provider.metadata.c_str(), key_pem.c_str(),
                                                   nullptr, cert_pem.c_str()));
    if (!server) return fail(Errc::bad_input, "saml: service provider could not be set up");
    if (lasso_server_add_provider_from_buffer(server.get(), LASSO_PROVIDER_ROLE_IDP,
                                              idp_xml.c_str(), nullptr, nullptr) != 0) {
      return fail(Errc::bad_input, "saml: idp metadata: not usable");
    }
    servers_built.fetch_add(1, std::memory_order_relaxed);
    return server;
  }
};

namespace {

// The kept configurations by store.
struct Kept {
  std::mutex mu;
  LruTable<std::shared_ptr<Built>> by_store;  // guarded by mu
};
Kept& kept() {
  static auto* k = new Kept;
  return *k;
}

std::shared_ptr<Built> Find(const std::string& store_key, const std::string& digest) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  std::shared_ptr<Built>* built = k.by_store.Use(store_key);
  if (built == nullptr || (*built)->digest != digest) return nullptr;
  return *built;
}

void Keep(const std::string& store_key, std::shared_ptr<Built> built) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  if (std::shared_ptr<Built>* held = k.by_store.Use(store_key)) {
    *held = std::move(built);
    return;
  }
  k.by_store.Add(store_key, std::move(built));
  while (k.by_store.size() > kKeptProviders) k.by_store.Erase(k.by_store.begin());
}

Result<std::shared_ptr<Built>> Build(const records::SAMLConfig& cfg, std::string idp_xml,
                                     std::string digest) {
  auto pair = LoadKeyPair(cfg.sp_cert, cfg.sp_key);
  if (!pair) return fail(pair.error());
  // Parsed here before lasso ever reads it: this parse refuses document types.
  auto idp = ReadIdpMetadata(idp_xml);
  if (!idp) return fail(wrap("saml: idp metadata", idp.error()));
  auto acs = url::parse(cfg.acs_url);
  if (!acs) return fail(wrap("saml: parse acsUrl", acs.error()));
  auto metadata = SPMetadata(cfg.sp_entity_id, pair->cert_der_base64, cfg.acs_url);
  if (!metadata) return fail(metadata.error());
  auto built = std::make_shared<Built>();
  built->digest = std::move(digest);
  built->provider = Provider{std::move(*metadata), std::move(*idp), cfg.sp_entity_id, cfg.acs_url};
  built->key_pem = cfg.sp_key;
  built->cert_pem = std::move(pair->cert_pem);
  built->idp_xml = std::move(idp_xml);
  return built;
}

}  // namespace

void ServerFree::operator()(_LassoServer* s) const { lasso_server_destroy(s); }

ProviderLease::ProviderLease(std::shared_ptr<Built> built, ServerPtr server)
    : built_(std::move(built)), server_(std::move(server)) {}

ProviderLease::ProviderLease(ProviderLease&& other) noexcept = default;

ProviderLease::~ProviderLease() {
  if (!built_ || !server_) return;
  std::lock_guard lock(built_->mu);
  if (built_->idle.size() < kIdleServers) built_->idle.push_back(std::move(server_));
}

const Provider& ProviderLease::provider() const { return built_->provider; }

Result<std::string> IdpMetadataOf(std::stop_token stop, const records::SAMLConfig& cfg) {
  if (!cfg.idp_metadata_xml.empty()) return cfg.idp_metadata_xml;
  if (cfg.idp_metadata_url.empty()) {
    return fail(Errc::bad_input, "saml: no IdP metadata (set idpMetadataUrl or idpMetadataXml)");
  }
  auto fetched = FetchMetadata(stop, cfg.idp_metadata_url);
  if (!fetched) return fail(wrap("saml: idp metadata", fetched.error()));
  return fetched;
}

Result<ProviderLease> LeaseProvider(std::string_view store_key, const records::SAMLConfig& cfg,
                                    std::string idp_xml) {
  if (cfg.sp_cert.empty() || cfg.sp_key.empty()) {
    return fail(Errc::bad_input, "saml: SP keypair not configured");
  }
  std::string inputs;
  const std::string* parts[] = {&cfg.sp_cert, &cfg.sp_key, &cfg.sp_entity_id, &cfg.acs_url,
                                &idp_xml};
  for (const std::string* part : parts) {
    inputs += std::to_string(part->size()) + ":" + *part;
  }
  std::string digest = crypto::sha256_hex(inputs);
  const std::string key(store_key);
  std::shared_ptr<Built> built = Find(key, digest);
  if (!built) {
    auto made = Build(cfg, std::move(idp_xml), std::move(digest));
    if (!made) return fail(made.error());
    built = std::move(*made);
    auto server = built->MakeServer();
    if (!server) return fail(server.error());
    Keep(key, built);
    return ProviderLease(std::move(built), std::move(*server));
  }
  {
    std::lock_guard lock(built->mu);
    if (!built->idle.empty()) {
      ServerPtr server = std::move(built->idle.back());
      built->idle.pop_back();
      return ProviderLease(std::move(built), std::move(server));
    }
  }
  auto server = built->MakeServer();
  if (!server) return fail(server.error());
  return ProviderLease(std::move(built), std::move(*server));
}

Result<std::string> OwnMetadata(const records::SAMLConfig& cfg) {
  if (cfg.sp_cert.empty() || cfg.sp_key.empty()) {
    return fail(Errc::bad_input, "saml: SP keypair not configured");
  }
  auto pair = LoadKeyPair(cfg.sp_cert, cfg.sp_key);
  if (!pair) return fail(pair.error());
  if (auto acs = url::parse(cfg.acs_url); !acs) {
    return fail(wrap("saml: parse acsUrl", acs.error()));
  }
  return SPMetadata(cfg.sp_entity_id, pair->cert_der_base64, cfg.acs_url);
}

size_t ProviderBuildsForTest() { return servers_built.load(std::memory_order_relaxed); }

// A step's place (net::PlaceKind::saml_step), by the client's address: the steps are anonymous.
class Place {
 public:
  explicit Place(std::unique_ptr<net::Place::Held> held) : held_(std::move(held)) {}

 private:
  std::unique_ptr<net::Place::Held> held_;
};

void PlaceFree::operator()(Place* p) const { delete p; }

PlacePtr TakePlace(const net::Request& r) {
  net::Place::Claim claim =
      net::PlaceFor(net::PlaceKind::saml_step)->take({net::address_key(ClientIPOf(r)), ""});
  if (claim.held == nullptr) return nullptr;
  return PlacePtr(new Place(std::move(claim.held)));
}

}  // namespace ludra::api::saml
