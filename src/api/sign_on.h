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

// What an identity provider said about a person, and what an account made for them gets.
struct SignOnClaims {
  // The provider (OIDC issuer, SAML entity ID) and its stable name for the person (OIDC subject,
  // SAML name identifier): the only identity that enters an account by itself.
  store::SignOnIdentity who;
  store::AccountOrigin origin = store::AccountOrigin::oidc;
  // An address the provider stands for, or "".
  std::string email;
  // The name a new account gets when there is no address.
  std::string name;
  std::string display_name;
  std::string role;
  std::string project;
};

// Whether text has the form of an e-mail address: something, "@", a domain.
bool isEmailAddress(std::string_view text);

// The one find-or-create rule for accounts that come from an identity provider: an address that
// text::address_fault refuses, or a name that reads as an address without being given as one, is
// refused (forbidden) before anything is looked up or made; then the account
// linked to the claims' identity; else, for an e-mail address, the account that address may
// enter (Store::EnterAccountByEmail), linked from now on, or a new account named by it; else a
// new account under the claims' name, refused when an account holds that name. A new account
// gets a password nobody is shown, the given role and project, and the link. An existing
// account's name, role and project never follow the provider; a disabled one is refused.
[[nodiscard]] Result<records::Account> provisionSSOAccount(store::Store& s,
                                                           const SignOnClaims& claims);

// The longest value a browser may bring back from a provider in a query parameter (state, code)
// or a RelayState; longer ones are refused before anything else is done with them.
inline constexpr size_t kMaxSignOnParam = 4096;

}  // namespace ludra::api
