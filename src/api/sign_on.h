// What the three ways in from an identity provider share: random values for states and unseen
// passwords, the one find-or-create rule for accounts, and the limits on what a provider's
// browser round trip may carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/auth.h"
#include "store/store.h"

namespace ludra::api {

// 32 lower-case hexadecimal digits from 16 random bytes.
std::string randToken();

// The account with this username, created on first use with a password nobody is shown and the
// given role and project. An existing account is returned as it is (its name, role and project
// never follow the provider); a disabled one is refused. made_by is recorded with an account
// created here.
[[nodiscard]] Result<records::Account> provisionSSOAccount(
    store::Store& s, std::string_view username, std::string_view display_name,
    std::string_view role, std::string_view project, const store::SignOnIdentity& made_by = {});

// A new account for a sign-on, with a password nobody is shown.
[[nodiscard]] Result<records::Account> createSSOAccount(store::Store& s, std::string_view username,
                                                        std::string_view display_name,
                                                        std::string_view role,
                                                        std::string_view project,
                                                        const store::SignOnIdentity& made_by);

// The account a sign-on found, unless it is disabled.
[[nodiscard]] Result<records::Account> enterSSOAccount(const records::Account& account);

// The longest value a browser may bring back from a provider in a query parameter (state, code)
// or a RelayState; longer ones are refused before anything else is done with them.
inline constexpr size_t kMaxSignOnParam = 4096;

}  // namespace ludra::api
