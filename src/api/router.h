// The coordinator's request router: method-and-path patterns matched against the raw request path,
// with no sockets involved, so the whole rule set is tested and fuzzed as a pure function.
//
// Patterns read "METHOD /path/{id}/x". A "{name}" segment matches exactly one path segment (after
// decoding it may hold "/"); "/{$}" matches the path "/" and nothing else. A GET pattern also
// answers HEAD. Two patterns that could match the same request are refused when added, so the
// order of registration never matters.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ludra::api {

namespace internal {
struct RouteNode;
struct RoutePattern;
}  // namespace internal

// The wildcard values of a matched path, decoded, by name.
class PathParams {
 public:
  // The value of {name}, "" when the pattern has no such wildcard.
  std::string Get(std::string_view name) const;
  void Add(std::string name, std::string value);
  size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct RouteMatch {
  enum class Kind {
    found,               // route, pattern and params are set
    not_found,           // 404
    method_not_allowed,  // 405 with "Allow: " + allow
    redirect,            // 301 to location
    bad_request,         // 400: the path holds a malformed %-escape
  };
  Kind kind = Kind::not_found;
  size_t route = 0;          // the value given to Add() with the matched pattern
  std::string_view pattern;  // the matched pattern as added; valid while the router lives
  PathParams params;
  std::string allow;     // the methods of the path, sorted, HEAD added where GET is: "GET, HEAD"
  std::string location;  // the clean form of the escaped path, then "?" and the raw query if any
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Binds pattern to route (typically an index into the caller's route table). Fails with a
  // bad_input naming the pattern when it is malformed, or when it overlaps a pattern added before
  // (the same method, or GET against HEAD, and some path both would match).
  [[nodiscard]] Status Add(std::string_view pattern, size_t route);

  // Matches a request. raw_path is the path as sent, still escaped; raw_query the text after "?".
  RouteMatch Match(std::string_view method, std::string_view raw_path,
                   std::string_view raw_query = {}) const;

  size_t size() const { return patterns_.size(); }

 private:
  std::unique_ptr<internal::RouteNode> root_;
  std::vector<std::unique_ptr<internal::RoutePattern>> patterns_;
};

}  // namespace ludra::api
