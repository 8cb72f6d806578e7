// Identity records: who a request runs as, the token list's entries, accounts, and the role order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace ludra::records {

// Who a request runs as: the token's row as it was minted.
struct Principal {
  std::string id;  // the token's identifier
  std::string name;
  std::string role;
  std::string project;  // scope; empty for none
  int64_t expires = 0;  // Unix seconds; 0 for never
  std::string account;  // the account of a session token; empty for an API token

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &Principal::id),           json::field("name", &Principal::name),
        json::field("role", &Principal::role),       json::field("project", &Principal::project),
        json::field("expires", &Principal::expires), json::field("account", &Principal::account),
    };
  }
};

// One entry of the token list; never carries the digest.
struct TokenInfo {
  std::string id;
  std::string name;  // for a session token the account's username
  std::string role;
  std::string project;
  int64_t created = 0;
  bool revoked = false;

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &TokenInfo::id),           json::field("name", &TokenInfo::name),
        json::field("role", &TokenInfo::role),       json::field("project", &TokenInfo::project),
        json::field("created", &TokenInfo::created), json::field("revoked", &TokenInfo::revoked),
    };
  }
};

// A human identity. The password hash stays in its column and is never part of the record.
struct Account {
  std::string id;
  std::string username;  // stored trimmed and in lower case
  std::string display_name;
  std::string role;
  std::string project;
  int64_t created = 0;
  bool disabled = false;  // a disabled account cannot log in

  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &Account::id),
        json::field("username", &Account::username),
        json::field("displayName", &Account::display_name),
        json::field("role", &Account::role),
        json::field("project", &Account::project),
        json::field("created", &Account::created),
        json::field("disabled", &Account::disabled),
    };
  }
};

// Roles in rising order. Any other word, the empty one included, ranks 0 and is not a valid role.
struct RoleRankEntry {
  std::string_view role;
  int rank;
};
inline constexpr std::array<RoleRankEntry, 3> kRoleRanks = {{
    {"user", 1},
    {"runner", 2},
    {"admin", 3},
}};

constexpr int RoleRank(std::string_view role) {
  for (const auto& e : kRoleRanks) {
    if (e.role == role) return e.rank;
  }
  return 0;
}

constexpr bool ValidRole(std::string_view role) { return RoleRank(role) > 0; }

// True when the held role ranks at least as high as the needed one.
constexpr bool RoleAtLeast(std::string_view held, std::string_view needed) {
  return RoleRank(held) >= RoleRank(needed);
}

// How long a session token minted at sign-in lives.
inline constexpr int64_t kSessionLifetimeSeconds = 28800;

}  // namespace ludra::records
