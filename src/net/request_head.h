// The server frame's parsing of a request's head with Beast: the parser, and the heads the frame
// refuses itself. Included through conn.h, by the frame's few translation units that take Beast.
#pragma once

// clang-format off
#include <utility>  // before Asio: Boost 1.74's Asio uses std::exchange without including it
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"

namespace ludra::net::frame {

namespace http = boost::beast::http;

using Parser = http::request_parser<http::buffer_body>;

inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

inline bool is_parse_error(const boost::beast::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  if (ec.category() != category) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Whether a window of the body time-out that brought `brought` bytes brought enough: the floor,
// or all that was left at its start of a body whose length is known.
inline bool body_window_kept(const Parser& parser, size_t floor, size_t brought) {
  if (auto left = parser.content_length_remaining(); left) {
    return brought >= std::min<uint64_t>(*left + brought, floor);
  }
  return brought >= floor;
}

struct Refusal {
  int status = 0;  // 0: the request may be served
  std::string_view text;
};

// Heads the frame answers itself, before any handler: a version other than 1.0 and 1.1, a
// transfer coding in an HTTP/1.0 request (which has none: its framing is faulty) or other than
// one plain "chunked" (its body could not be read as sent, and mixed codings are how requests get
// smuggled), and a Host field twice, or missing where HTTP/1.1 requires it.
inline Refusal refusal_of(const Parser::value_type& msg) {
  if (msg.version() != 10 && msg.version() != 11) return {400, "bad request"};
  size_t codings = msg.count(http::field::transfer_encoding);
  if (codings > 0 && msg.version() == 10) return {400, "bad request: transfer coding in HTTP/1.0"};
  if (codings > 1 || (codings == 1 && !text::ascii_equal_fold(
                                          sv(msg[http::field::transfer_encoding]), "chunked"))) {
    return {501, "unsupported transfer encoding"};
  }
  size_t hosts = msg.count(http::field::host);
  if (hosts > 1) return {400, "bad request: too many Host headers"};
  if (hosts == 0 && msg.version() >= 11) return {400, "bad request: missing required Host header"};
  return {};
}

}  // namespace ludra::net::frame
