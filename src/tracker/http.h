// What the adapters share: the JSON-over-HTTP call on one shared client, request bodies, Basic
// authorisation, the GraphQL envelope, and small readers of decoded answers.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/headers.h"
#include "net/http_client.h"

namespace ludra::tracker {

// Sets a provider's credentials on a request, replacing what is there.
using AuthHook = std::function<void(net::Headers&)>;

// A hook that sets these headers, each replacing what is there.
AuthHook SetHeaders(std::vector<std::pair<std::string, std::string>> headers);
// "Authorization: Bearer TOKEN".
AuthHook BearerAuth(const std::string& token);

// The most of an answer any tracker call reads: one page of search results with their fields. Past
// it the call fails without reading further.
inline constexpr size_t kMaxAnswerBytes = 16 << 20;

// The client every call through httpJSON shares: a 30 s time-out per exchange.
const net::HttpClient& SharedClient();

// At most the first 200 bytes of an answer, for failure texts.
std::string snippet(std::string_view body);

// One JSON exchange: "Accept: application/json", "Content-Type: application/json" with a body,
// then the hook. A 2xx answer is decoded into dest when one is passed and the body is not empty;
// any other status fails with "METHOD URL: status N: SNIPPET", the URL shown without its query
// (some trackers carry credentials there). An answer past kMaxAnswerBytes fails.
[[nodiscard]] Status httpJSON(std::stop_token stop, std::string_view method, const std::string& url,
                              const json::Value* body, json::Value* dest, const AuthHook& hook,
                              std::string_view content_type = "application/json");

// The value as a request body: object keys in ascending order.
std::string jsonBody(const json::Value& v);

// "Basic " + base64(user + ":" + password).
std::string basicAuth(std::string_view user, std::string_view password);

// Posts {"query": query} through httpJSON; a non-empty "errors" list fails with "graphql: " and
// the first message; otherwise "data" is decoded into dest when both are there.
[[nodiscard]] Status graphQL(std::stop_token stop, const std::string& endpoint,
                             std::string_view query, json::Value* dest, const AuthHook& hook);

// The text as a GraphQL string literal (a JSON string reads back as the same text), so no value
// can close the literal and add to the query.
std::string gqlStr(std::string_view s);

// Passes when v, the part of a search answer that holds the items, is a list. Any other shape (an
// object, null, a missing member) fails as that tracker's answer ("PROVIDER: search answer holds
// no list of items"), so that an answer of the wrong shape never reads as no items.
[[nodiscard]] Status ExpectList(std::string_view provider, const json::Value& v);

// An identifier that an answer gives as a number or as a string, as text ("1234" either way).
std::string flexID(const json::Value& v);

// The member key of an object; a null value when v is no object or lacks it.
const json::Value& At(const json::Value& v, std::string_view key);
// The member as text: a string's content, a number's decimal form, "" otherwise.
std::string Text(const json::Value& v, std::string_view key);
// The elements of v when it is an array, else none.
const json::Value& Elements(const json::Value& v);

// The provider's base address: base_url (every trailing "/" removed when trim is set) or, when it
// is empty, fallback. It must be an http or https address with a host: a guessed scheme would
// send the token in the clear to wherever the guess leads. An empty base without a fallback fails
// the same way.
[[nodiscard]] Result<std::string> BaseOf(std::string_view provider, std::string_view base_url,
                                         std::string_view fallback = "", bool trim = true);

}  // namespace ludra::tracker
