// A coordinator with authentication on, started on a fresh database that already holds the
// tokens a test acts with, as an operator's database holds them once set up.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/coordinator_process.h"
#include "store/store.h"

namespace ludra::e2e {

struct TokenFor {
  std::string name;
  std::string role;
};

// Makes the database at db with the tokens (and whatever prepare adds), for a test that starts
// the coordinator on it itself. The tokens' secrets go to secrets, in the order given. False, with
// the test failed, when a step fails.
inline bool MakeDatabaseWithTokens(const std::string& db, const std::vector<TokenFor>& tokens,
                                   std::vector<std::string>& secrets,
                                   const std::function<void(store::Store&)>& prepare = {}) {
  auto s = store::Store::Open(db);
  if (!s) {
    ADD_FAILURE() << s.error().message;
    return false;
  }
  if (prepare) prepare(**s);
  for (const TokenFor& t : tokens) {
    auto made = (*s)->CreateToken(t.name, t.role, "");
    if (!made) {
      ADD_FAILURE() << t.name << ": " << made.error().message;
      return false;
    }
    secrets.push_back(made->secret);
  }
  if (Status closed = (*s)->Close(); !closed) {
    ADD_FAILURE() << closed.error().message;
    return false;
  }
  return true;
}

// Makes dir/ludra.db with the tokens (and whatever prepare adds), then starts bin on it with
// -auth (and the extra options), its log in dir/coordinator.log. The tokens' secrets go to
// secrets, in the order given. Null, with the test failed, when a step fails.
inline std::unique_ptr<CoordinatorProcess> StartWithTokens(
    const std::string& bin, const std::string& dir, const std::vector<TokenFor>& tokens,
    std::vector<std::string>& secrets, const std::function<void(store::Store&)>& prepare = {},
    const std::vector<std::string>& extra = {}) {
  if (!MakeDatabaseWithTokens(dir + "/ludra.db", tokens, secrets, prepare)) return nullptr;
  std::vector<std::string> args = {"-db", dir + "/ludra.db", "-auth"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto coord = CoordinatorProcess::Start(bin, args, dir + "/coordinator.log");
  if (!coord) ADD_FAILURE() << ReadWholeFile(dir + "/coordinator.log");
  return coord;
}

}  // namespace ludra::e2e
