// Calls to outside services (identity providers, forges) that anonymous or ordinary requests
// cause. A slow provider must not hold the handler threads everybody else needs: only a few
// requests may wait on one provider at once, and the documents every sign-on reads (discovery,
// identity-provider metadata) are kept for a few minutes and fetched once at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/headers.h"
#include "net/places.h"

namespace ludra::api {

// How many requests may wait on one provider at once; the next ones are answered at once. They are
// places shared out by party (net::PlaceKind::provider): one party may take past its share while
// a few stay free for parties holding none.
inline constexpr size_t kProviderWaiters = 8;

// The longest a fetched document is kept, and the shortest (a provider that asks for no caching
// is still asked at most this often).
inline constexpr std::chrono::seconds kKeepAtMost{300};
inline constexpr std::chrono::seconds kKeepAtLeast{10};

// What a visitor is told when a provider fails; the detail goes to the log, since it may name an
// internal host.
inline constexpr std::string_view kIdentityProvider = "the identity provider";
inline constexpr std::string_view kProviderUnavailable = "the identity provider is unavailable";

// A place among the requests waiting on one provider for holder (the request's party), given back
// when it goes; nullopt when that provider has no place left for it. A provider is named by any
// address of it: calls to one scheme, host and port share their places.
class ProviderTurn {
 public:
  static std::optional<ProviderTurn> Take(std::string_view address, const net::ShareHolder& holder);

 private:
  explicit ProviderTurn(std::shared_ptr<net::Place::Held> held) : held_(std::move(held)) {}
  std::shared_ptr<net::Place::Held> held_;
};

// The failure of a request that found its provider's places taken (Errc::unavailable): "<what> is
// busy with other requests; try again shortly".
Error ProviderBusy(std::string_view what);

// A document as fetched, and how long it may be kept.
struct FetchedDocument {
  std::string body;
  std::chrono::seconds keep{kKeepAtMost};
};

// How long an answer with these headers may be kept: its Cache-Control max-age within
// [kKeepAtLeast, kKeepAtMost], kKeepAtLeast for no-store or no-cache, kKeepAtMost when it says
// nothing.
std::chrono::seconds KeepFor(const net::Headers& headers);

// The document at address: the kept copy while it is fresh; else fetched by fetch, one fetch at a
// time per address. While one is in flight, others take the last copy when there is one, or wait
// for that fetch and share its outcome. A failed fetch is not kept. Waiting and fetching take a
// ProviderTurn for the address and holder: when none is left the answer is ProviderBusy.
[[nodiscard]] Result<std::string> KeptDocument(
    std::string_view address, std::stop_token stop, const net::ShareHolder& holder,
    const std::function<Result<FetchedDocument>()>& fetch);

void ForgetKeptDocumentsForTest();

}  // namespace ludra::api
