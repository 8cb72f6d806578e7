#include "api/sign_on.h"

#include "base/crypto.h"
#include "base/fmt.h"
#include "base/text.h"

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
  // An address in look-alike letters would make or enter the account of the address it reads
  // as; its owner's own sign-on would then be refused. Checked before the link is, so that a
  // provider that changes a person's address to such a form is refused as well.
  if (!c.email.empty()) {
    if (std::string fault = text::address_fault(c.email); !fault.empty()) {
      return fail(Errc::forbidden, "e-mail address " + fmt::quote(c.email) + " " + fault +
                                       "; an address names an account only as it is written, "
                                       "with A-Z in either case");
    }
  }
  // A name the provider did not give as an address may not name an address's account: the
  // address's owner would later be refused. Judged on the name's key, where full-width and
  // small "@" signs read as "@".
  if (c.email.empty() && text::name_key(c.name).find('@') != std::string::npos) {
    return fail(Errc::forbidden, fmt::quote(c.name) +
                                     " is not an e-mail address the identity provider verified, "
                                     "so it may not name an account");
  }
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
