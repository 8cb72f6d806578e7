// Error values: failures travel as values, never as exceptions across an area's boundary.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace ludra {

enum class Errc {
  other,
  not_found,
  bad_input,
  unauthorized,
  forbidden,
  conflict,
  unavailable,
  upstream,
  // The disk may not take it: its free-space reserve, or the bound on what one party stores.
  no_room
};

std::string_view errc_name(Errc c);

struct Error {
  Errc code = Errc::other;
  std::string message;

  static Error other(std::string msg) { return {Errc::other, std::move(msg)}; }
  static Error not_found(std::string msg) { return {Errc::not_found, std::move(msg)}; }
  static Error bad_input(std::string msg) { return {Errc::bad_input, std::move(msg)}; }
  static Error unauthorized(std::string msg) { return {Errc::unauthorized, std::move(msg)}; }
  static Error forbidden(std::string msg) { return {Errc::forbidden, std::move(msg)}; }
  static Error conflict(std::string msg) { return {Errc::conflict, std::move(msg)}; }
  static Error unavailable(std::string msg) { return {Errc::unavailable, std::move(msg)}; }
  static Error upstream(std::string msg) { return {Errc::upstream, std::move(msg)}; }
  static Error no_room(std::string msg) { return {Errc::no_room, std::move(msg)}; }

  bool is_not_found() const { return code == Errc::not_found; }
  const std::string& what() const { return message; }

  friend bool operator==(const Error&, const Error&) = default;
};

// GoogleTest and logging printer.
std::ostream& operator<<(std::ostream& os, const Error& e);
void PrintTo(const Error& e, std::ostream* os);

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(Errc c, std::string msg) {
  return std::unexpected<Error>(Error{c, std::move(msg)});
}

// Joins context and cause with ": ", keeping the cause's code (so a wrapped not-found stays one).
Error wrap(std::string_view prefix, Error cause);

inline Status ok() { return {}; }

}  // namespace ludra
