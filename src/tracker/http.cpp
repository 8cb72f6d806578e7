/*
 * Implements the helpers that every tracker adapter shares. httpJSON builds a request, sends it on
 * one static client, rejects any non-2xx status and decodes the JSON answer; graphQL and the
 * authorisation hooks are thin layers over it. The readers At, Text, Elements and flexID never
 * fail: they return a static null, an empty array or "" instead, so adapters can walk answers of
 * any shape. BaseOf checks the provider address before any request carries a token.
 */
#include "tracker/http.h"

#include <chrono>

#include "base/crypto.h"
#include "base/url.h"

namespace ludra::tracker {

AuthHook SetHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  // The headers are captured by value, so one hook can be applied to any number of requests.
  return [headers = std::move(headers)](net::Headers& h) {
    for (const auto& [name, value] : headers) h.set(name, value);
  };
}

AuthHook BearerAuth(const std::string& token) {
  return SetHeaders({{"Authorization", "Bearer " + token}});
}

const net::HttpClient& SharedClient() {
  // A function-local static, built on the first call and shared by every later call from any
  // thread.
  static const net::HttpClient client(std::chrono::seconds(30));
  return client;
}

// substr clamps to the body's length, so a shorter body comes back whole.
std::string snippet(std::string_view body) { return std::string(body.substr(0, 200)); }

Status httpJSON(std::stop_token stop, std::string_view method, const std::string& url,
                const json::Value* body, json::Value* dest, const AuthHook& hook,
                std::string_view content_type) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  req.stop = std::move(stop);
  req.max_answer_bytes = kMaxAnswerBytes;
  req.headers.set("Accept", "application/json");
  if (body) {
    req.body = jsonBody(*body);
    // A Content-Type is set only when there is a body, so a GET carries none.
    req.headers.set("Content-Type", content_type);
  }
  // The hook runs last, so it may replace Accept or Content-Type as well as add credentials.
  if (hook) hook(req.headers);
  auto resp = SharedClient().send(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return fail(Errc::upstream, req.method + " " + net::redact_url(url) + ": status " +
                                    std::to_string(resp->status) + ": " + snippet(resp->body));
  }
  // A 2xx answer with an empty body, such as 204, passes and leaves dest as it was.
  if (!dest || resp->body.empty()) return {};
  auto v = json::parse(resp->body);
  if (!v) return std::unexpected(v.error());
  *dest = std::move(*v);
  return {};
}

std::string jsonBody(const json::Value& v) {
  json::Writer w;
  json::write_tree(w, v);
  return w.take();
}

std::string basicAuth(std::string_view user, std::string_view password) {
  std::string pair(user);
  pair += ':';
  pair += password;
  return "Basic " + crypto::base64_encode(pair);
}

Status graphQL(std::stop_token stop, const std::string& endpoint, std::string_view query,
               json::Value* dest, const AuthHook& hook) {
  json::Value body = json::Value::object();
  body["query"] = std::string(query);
  json::Value answer;
  auto st = httpJSON(std::move(stop), "POST", endpoint, &body, &answer, hook);
  if (!st) return st;
  // A missing or non-array "errors" member reads as an empty list, so only a real error list
  // fails.
  const json::Value& errors = Elements(At(answer, "errors"));
  if (!errors.empty()) return fail(Errc::upstream, "graphql: " + Text(errors[0], "message"));
  const json::Value& data = At(answer, "data");
  // A null or missing "data" member leaves dest untouched and still passes.
  if (dest && !data.is_null()) *dest = data;
  return {};
}

Status ExpectList(std::string_view provider, const json::Value& v) {
  if (v.is_array()) return {};
  return fail(Errc::upstream, std::string(provider) + ": search answer holds no list of items");
}

std::string gqlStr(std::string_view s) { return json::quote(s); }

std::string flexID(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  // Integers keep their exact decimal form through dump (1234 gives "1234"); floats go through
  // format_double.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return json::format_double(v.get<double>());
  return "";
}

const json::Value& At(const json::Value& v, std::string_view key) {
  // A static null value, so the reference returned for a missing key stays valid after the call.
  static const json::Value null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(std::string(key));
  return it == v.end() ? null_value : *it;
}

std::string Text(const json::Value& v, std::string_view key) { return flexID(At(v, key)); }

const json::Value& Elements(const json::Value& v) {
  // A static empty array: a range loop over a non-array runs zero times.
  static const json::Value empty_array = json::Value::array();
  return v.is_array() ? v : empty_array;
}

Result<std::string> BaseOf(std::string_view provider, std::string_view base_url,
                           std::string_view fallback, bool trim) {
  std::string base(base_url.empty() ? fallback : base_url);
  if (trim) {
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  auto parsed = url::parse(base);
  // Besides parsing, the text must hold "://" and a non-empty host, so a bare host name without a
  // scheme fails here.
  bool web = parsed && (parsed->scheme == "http" || parsed->scheme == "https") &&
             !parsed->hostname().empty() && base.find("://") != std::string::npos;
  if (!web) {
    return fail(Errc::bad_input,
                std::string(provider) + ": baseUrl must be an http or https address");
  }
  return base;
}

}  // namespace ludra::tracker
