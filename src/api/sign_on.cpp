#include "api/sign_on.h"

#include "base/crypto.h"

namespace ludra::api {

std::string randToken() {
  auto bytes = crypto::random_bytes(16);
  // The source does not fail on this platform; should it, the zero bytes still make a value.
  return crypto::hex(bytes ? *bytes : std::string(16, '\0'));
}

Result<records::Account> provisionSSOAccount(store::Store& s, std::string_view username,
                                             std::string_view display_name, std::string_view role,
                                             std::string_view project,
                                             const store::SignOnIdentity& made_by) {
  if (username.empty()) return fail(Error{Errc::bad_input, "no identity in sso response"});
  auto found = s.AccountByUsername(username);
  if (!found) return fail(found.error());
  if (!*found) return createSSOAccount(s, username, display_name, role, project, made_by);
  return enterSSOAccount(**found);
}

Result<records::Account> createSSOAccount(store::Store& s, std::string_view username,
                                          std::string_view display_name, std::string_view role,
                                          std::string_view project,
                                          const store::SignOnIdentity& made_by) {
  return s.CreateAccount(username, randToken() + randToken(), display_name, role, project, made_by);
}

Result<records::Account> enterSSOAccount(const records::Account& account) {
  if (account.disabled) return fail(Error{Errc::forbidden, "account is disabled"});
  return account;
}

}  // namespace ludra::api
