// Secrets at rest, shared by the areas that keep one: the stored form is "enc:v1:" +
// base64(nonce | ciphertext | tag) under the store's 32-byte key (secrets.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "store/db.h"

namespace ludra::store {

// The stored form of value. Without a key, an empty value or one already in stored form comes
// back unchanged. A failure of the random source or the cipher is an error, so that no writer
// stores the value in plain text.
[[nodiscard]] Result<std::string> encryptSecret(std::string_view key, std::string_view value);

// Whether value is in stored form already.
bool IsStoredForm(std::string_view value);

// The plain value; any text that cannot be opened (no key, wrong key, damaged) comes back as
// stored.
std::string decryptSecret(std::string_view key, std::string_view stored);

// The start-up pass over the enrolment profile (sso.cpp): seals the API keys still in plain text.
[[nodiscard]] Status encryptStoredProfileKeys(Db& db, std::string_view key);

}  // namespace ludra::store
