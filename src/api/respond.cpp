#include "api/respond.h"

#include "base/text.h"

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
  auto v = text::atoi(text);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace ludra::api
