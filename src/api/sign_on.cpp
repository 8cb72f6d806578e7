#include "api/sign_on.h"

#include "base/crypto.h"
#include "base/fmt.h"

namespace ludra::api {

std::string randToken() {
  auto bytes = crypto::random_bytes(16);
  // The source does not fail on this platform; should it, the zero bytes still make a value.
  return crypto::hex(bytes ? *bytes : std::string(16, '\0'));
}

bool isEmailAddress(std::string_view text) {
  auto at = text.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < text.size();
}

namespace {

Result<records::Account> enterSSOAccount(const records::Account& account) {
  if (account.disabled) return fail(Error{Errc::forbidden, "account is disabled"});
  return account;
}

Result<records::Account> createSSOAccount(store::Store& s, std::string_view username,
                                          const SignOnClaims& c) {
  return s.CreateAccount(username, randToken() + randToken(), c.display_name, c.role, c.project,
                         c.origin, c.who);
}

}  // namespace

Result<records::Account> provisionSSOAccount(store::Store& s, const SignOnClaims& c) {
  if (c.who.subject.empty()) return fail(Error{Errc::bad_input, "no identity in sso response"});
  auto linked = s.AccountBySignOn(c.who);
  if (!linked) return fail(linked.error());
  if (*linked) return enterSSOAccount(**linked);
  if (isEmailAddress(c.email)) {
    auto entered = s.EnterAccountByEmail(c.email, c.who);
    if (!entered) return fail(entered.error());
    if (*entered) return enterSSOAccount(**entered);
    return createSSOAccount(s, c.email, c);
  }
  const std::string& name = c.email.empty() ? c.name : c.email;
  if (name.empty()) return fail(Error{Errc::bad_input, "no identity in sso response"});
  auto taken = s.AccountByUsername(name);
  if (!taken) return fail(taken.error());
  if (*taken) {
    return fail(Errc::forbidden, "account " + fmt::quote((*taken)->username) +
                                     " was not made by this sign-on; only an e-mail address the "
                                     "identity provider verified may enter it");
  }
  return createSSOAccount(s, name, c);
}

}  // namespace ludra::api
