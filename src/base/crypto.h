// Cryptographic primitives on OpenSSL: SHA-256, AES-256-GCM, secure random bytes, standard
// base64 with padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ludra::crypto {

// Raw 32-byte digest.
std::string sha256(std::string_view data);
// Lower-case hexadecimal digest (64 characters).
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for streamed content.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finish_hex();  // lower-case hex; the object is spent afterwards

 private:
  void* ctx_;
};

// n bytes from the secure random source.
[[nodiscard]] Result<std::string> random_bytes(size_t n);

// Lower-case hexadecimal of bytes.
std::string hex(std::string_view bytes);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Decodes standard base64; line feeds and carriage returns are skipped; anything else that is not
// of the alphabet, or bad padding, is bad_input.
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, no additional data.
// seal returns ciphertext || tag; open takes ciphertext || tag and fails on a bad tag.
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
[[nodiscard]] Result<std::string> aes_gcm_seal(std::string_view key32, std::string_view nonce12,
                                               std::string_view plain);
[[nodiscard]] Result<std::string> aes_gcm_open(std::string_view key32, std::string_view nonce12,
                                               std::string_view sealed);

// Constant-time comparison.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace ludra::crypto
