// Small request bodies and answers that only the client's routes use (the ones the coordinator
// and the runner share are in records/wire.h), and the helpers its route files share.
// Internal to the client.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace ludra::cli::wire {

struct ValueAnswer {
  std::string value;
  static constexpr auto json_fields() {
    return std::tuple{json::field("value", &ValueAnswer::value)};
  }
};

struct PathAnswer {
  std::string path;
  static constexpr auto json_fields() { return std::tuple{json::field("path", &PathAnswer::path)}; }
};

struct ContentBody {
  std::string content;
  static constexpr auto json_fields() {
    return std::tuple{json::field("content", &ContentBody::content)};
  }
};

struct RoleBody {
  std::string role;
  static constexpr auto json_fields() { return std::tuple{json::field("role", &RoleBody::role)}; }
};

struct ModeBody {
  std::string mode;
  static constexpr auto json_fields() { return std::tuple{json::field("mode", &ModeBody::mode)}; }
};

// A query of optional keys: those with a non-empty value, keys ascending, with a leading "?";
// "" when no key has a value.
std::string OptionalQuery(std::initializer_list<std::pair<std::string_view, std::string_view>> kv);

// n as a query value when it is above 0, else "" (left out).
std::string PositiveNumber(int64_t n);

// "?project=" and the escaped project, present even when empty.
std::string ProjectQuery(std::string_view project);

// The same error with prefix in front, or none.
inline Status Wrapped(std::string_view prefix, Status st) {
  if (!st) return fail(wrap(prefix, st.error()));
  return {};
}

}  // namespace ludra::cli::wire
