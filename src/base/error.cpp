/*
 * Gives Error values their printed forms: errc_name names each code, operator<< prints "code:
 * message", PrintTo sends test output through that operator, and wrap puts context in front of a
 * message.
 */
#include "base/error.h"

namespace ludra {

std::string_view errc_name(Errc c) {
  switch (c) {
    case Errc::other:
      return "other";
    case Errc::not_found:
      return "not_found";
    case Errc::bad_input:
      return "bad_input";
    case Errc::unauthorized:
      return "unauthorized";
    case Errc::forbidden:
      return "forbidden";
    case Errc::conflict:
      return "conflict";
    case Errc::unavailable:
      return "unavailable";
    case Errc::upstream:
      return "upstream";
    case Errc::no_room:
      return "no_room";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "other";
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << errc_name(e.code) << ": " << e.message;
}

void PrintTo(const Error& e, std::ostream* os) { *os << e; }

// wrap("load", a not_found error "x") gives a not_found error with "load: x".
Error wrap(std::string_view prefix, Error cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message.size());
  msg.append(prefix).append(": ").append(cause.message);
  return Error{cause.code, std::move(msg)};
}

}  // namespace ludra
