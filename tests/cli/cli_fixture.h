// Shared pieces of the client's tests: canned answers of the fake coordinator.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_http.h"

namespace ludra::cli::testing {

inline fakes::ScriptedResponse Answer(
    int status, std::string body = "",
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  fakes::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.headers = std::move(headers);
  return r;
}

}  // namespace ludra::cli::testing
