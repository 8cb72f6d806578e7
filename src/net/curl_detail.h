// The parts of one libcurl call that the blocking client (HttpClient) and the call loop
// (CallLoop) share: the checks before it, its options and callbacks, and its outcome. Internal to
// src/net.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/http_client.h"

namespace ludra::net::curl_detail {

// State of one call, shared with curl's callbacks.
struct Transfer {
  const ClientRequest& request;
  ClientResponse response;
  std::optional<Error> callback_error;
  std::vector<Headers::Field> fields;  // of the head being read
  size_t received = 0;                 // bytes of the body so far
  bool answered = false;               // ended early by the request's own rule: an answer
  bool peer_refused = false;           // allow_peer refused the address to connect to
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The call's refusal before any transfer: a URL that is not http(s) with a host, or a stop
// requested already.
[[nodiscard]] std::optional<Error> Refuse(const ClientRequest& req);
// An error naming the call: `Post "http://host/path": text`.
[[nodiscard]] Error CallError(const ClientRequest& req, Errc code, const std::string& text);
// curl's write callback of a call prepared by Prepare (its data the call's Transfer).
size_t on_body(char* data, size_t size, size_t count, void* transfer);
// The request's header lines as curl takes them.
[[nodiscard]] Slist build_headers(const ClientRequest& req);
// Sets every option of the call on easy (reset first), with t as its callbacks' state; the
// option curl refused, as the call's error. errbuf and headers must outlive the call.
[[nodiscard]] std::optional<Error> Prepare(CURL* easy, const ClientRequest& req, Transfer& t,
                                           char* errbuf, const Slist& headers,
                                           std::chrono::milliseconds timeout,
                                           const std::string& user_agent, bool nosignal);
// The call's answer or error once curl is done with it, before easy is reset.
[[nodiscard]] Result<ClientResponse> Finish(CURL* easy, CURLcode code, bool canceled, Transfer& t,
                                            const char* errbuf, std::chrono::milliseconds timeout);

}  // namespace ludra::net::curl_detail
