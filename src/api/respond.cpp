#include "api/respond.h"

#include <charconv>

namespace ludra::api {

void writeError(net::ResponseWriter& w, int status, std::string_view message) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.set_status(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.write(body);
}

void writeJSONText(net::ResponseWriter& w, int status, std::string_view json_text) {
  w.headers().set("Content-Type", "application/json");
  w.set_status(status);
  std::string body;
  body.reserve(json_text.size() + 1);
  body.append(json_text).push_back('\n');
  (void)w.write(body);
}

void writeNoContentOr404(net::ResponseWriter& w, const Status& st) {
  if (st) {
    w.set_status(204);
    return;
  }
  if (st.error().is_not_found()) {
    writeError(w, 404, "not found");
    return;
  }
  writeError(w, 500, st.error().message);
}

std::optional<int64_t> QueryInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a '-' of its own; after a '+' a second sign is not a number.
  if (digits.empty() || (digits.size() != text.size() && digits.front() == '-')) {
    return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace ludra::api
