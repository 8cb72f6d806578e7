/*
 * Wraps OpenSSL for SHA-256, random bytes and AES-256-GCM, and carries its own hex and base64
 * codecs. Sealing and opening follow the same path: check_gcm_params checks the sizes, gcm_context
 * builds a keyed context, and cipher_update feeds OpenSSL in pieces of at most kChunk bytes
 * because its lengths are int. The tag is appended after the ciphertext on seal and split off the
 * end on open. The one-shot and incremental SHA-256 both use the digest object that sha256_md
 * looks up once. Base64 decoding walks the text one four-symbol quantum at a time through
 * decode_quantum, using a table built at compile time from the encoding alphabet.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace ludra::crypto {
namespace {

// Deleter, so a CipherCtx frees its OpenSSL context on every return path, including the early
// failures in gcm_context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes unsigned bytes; these reinterpret a string's storage without copying, and the
// non-const overload writes into a string the caller has already sized.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL takes int lengths; larger inputs are fed in pieces.
constexpr size_t kChunk = size_t{1} << 30;

// Index i (0..63) holds the symbol for the 6-bit value i; DecodeMap below inverts it.
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Only 32-byte keys and kGcmNonceSize-byte nonces pass; any other size is bad_input before OpenSSL
// is touched.
Status check_gcm_params(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) {
    return fail(Errc::bad_input, "crypto/aes: invalid key size " + std::to_string(key.size()));
  }
  if (nonce.size() != kGcmNonceSize) {
    return fail(Errc::bad_input, "cipher: incorrect nonce length given to GCM");
  }
  return ok();
}

// A cipher context set up for AES-256-GCM with key and nonce, for sealing or opening.
Result<CipherCtx> gcm_context(std::string_view key, std::string_view nonce, bool seal) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(Errc::other, "cipher: out of memory");
  int enc = seal ? 1 : 0;
  // Two init calls: the first picks the cipher and direction, the IV length is set next, and only
  // the second loads key and nonce, so the nonce is read at its set length.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), enc) != 1) {
    return fail(Errc::other, "cipher: cannot set up AES-GCM");
  }
  return ctx;
}

// Runs the cipher over in, appending to out.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  // Output is grown by the full input length up front; at then tracks the bytes actually written,
  // and the final resize trims to that.
  size_t at = out.size();
  out.resize(at + in.size());
  // Example: a 3 GiB input goes in as three calls of 1 GiB each, each length fitting an int.
  for (size_t off = 0; off < in.size(); off += kChunk) {
    size_t n = std::min(kChunk, in.size() - off);
    int written = 0;
    if (EVP_CipherUpdate(ctx, bytes(out) + at, &written, bytes(in) + off, static_cast<int>(n)) !=
        1) {
      return false;
    }
    at += static_cast<size_t>(written);
  }
  out.resize(at);
  return true;
}

// SHA-256 fetched once: EVP_sha256() looks the algorithm up again at every use, under the
// library's locks, which costs more than hashing a token.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once, even when first calls race; if the fetch fails,
  // the built-in EVP_sha256 lookup is used instead. The fetched object is kept for the program's
  // life.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::string sha256(std::string_view data) {
  // Sized to 32 bytes, the SHA-256 length, so EVP_Digest fills it in place.
  std::string out(32, '\0');
  EVP_Digest(data.data(), data.size(), bytes(out), nullptr, sha256_md(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

// The context is created and initialised here, so update can be called at once; finish_hex
// finalises it.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::finish_hex() {
  std::string out(32, '\0');
  // n receives the digest length written, 32 for SHA-256, and the string is cut to it.
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), bytes(out), &n);
  out.resize(n);
  return hex(out);
}

// Filled in kChunk pieces because RAND_bytes takes an int length; n of 0 gives an empty string
// with no call made.
Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t off = 0; off < n; off += kChunk) {
    int len = static_cast<int>(std::min(kChunk, n - off));
    if (RAND_bytes(bytes(out) + off, len) != 1) {
      return fail(Errc::other, "crypto/rand: random source failed");
    }
  }
  return out;
}

// Each byte becomes two digits, high nibble first: byte 0x3f gives "3f".
std::string hex(std::string_view in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (unsigned char c : in) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  std::string out;
  // Reserves the padded length: 5 input bytes give (5 + 2) / 3 * 4 = 8 symbols.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes becomes four symbols of six bits each.
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16 |
                 uint32_t{static_cast<unsigned char>(in[i + 1])} << 8 |
                 uint32_t{static_cast<unsigned char>(in[i + 2])};
    out.push_back(kB64Alphabet[v >> 18 & 63]);
    out.push_back(kB64Alphabet[v >> 12 & 63]);
    out.push_back(kB64Alphabet[v >> 6 & 63]);
    out.push_back(kB64Alphabet[v & 63]);
  }
  // A tail of one byte yields two symbols and "=="; a tail of two yields three symbols and "=".
  // Example: "M" encodes as "TQ==".
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{static_cast<unsigned char>(in[i])} << 16;
  if (rest == 2) v |= uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
  out.push_back(kB64Alphabet[v >> 18 & 63]);
  out.push_back(kB64Alphabet[v >> 12 & 63]);
  out.push_back(rest == 2 ? kB64Alphabet[v >> 6 & 63] : '=');
  out.push_back('=');
  return out;
}

namespace {

// Marks bytes outside the alphabet; it cannot clash with a symbol value, which is at most 63.
constexpr unsigned char kInvalid = 0xff;

struct DecodeMap {
  unsigned char map[256];
  // Built at compile time: every byte starts invalid, then each alphabet symbol gets its index.
  constexpr DecodeMap() : map() {
    for (auto& m : map) m = kInvalid;
    for (int i = 0; i < 64; i++) map[static_cast<unsigned char>(kB64Alphabet[i])] = i;
  }
};
constexpr DecodeMap kDecode;

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

Error corrupt(size_t at) {
  return Error::bad_input("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes one quantum of up to four symbols starting at si, appending to out. Returns the
// index after it; sets done at the end of the data (padding or input end). Offsets in errors
// count bytes of the whole input, line breaks included.
Result<size_t> decode_quantum(std::string_view src, size_t si, std::string& out, bool& done) {
  // q holds up to four 6-bit values; len counts the real symbols before any padding.
  unsigned char q[4] = {0, 0, 0, 0};
  int len = 4;
  for (int j = 0; j < 4; j++) {
    // Input that ends on a quantum boundary is a clean end; ending partway through one is an
    // error, its offset stepped back over the symbols already read.
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return si;
      }
      return fail(corrupt(si - static_cast<size_t>(j)));
    }
    char in = src[si++];
    unsigned char v = kDecode.map[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      q[j] = v;
      continue;
    }
    // A line break uses no slot: j is stepped back so the same slot is filled by the next byte.
    if (is_line_break(in)) {
      j--;
      continue;
    }
    // Padding may only take the third or fourth slot; '=' earlier, or any other byte outside the
    // alphabet, fails at that byte.
    if (in != '=' || j < 2) return fail(corrupt(si - 1));
    // '=' in slot 2 leaves one data byte, so the quantum must end "=="; for example "TQ==" decodes
    // to "M".
    if (j == 2) {
      // A second '=' must follow, line breaks aside.
      while (si < src.size() && is_line_break(src[si])) si++;
      if (si == src.size()) return fail(corrupt(src.size()));
      if (src[si] != '=') return fail(corrupt(si - 1));
      si++;
    }
    while (si < src.size() && is_line_break(src[si])) si++;
    // Padding ends the data: anything after it other than line breaks fails at its offset.
    if (si < src.size()) return fail(corrupt(si));
    // len is now 2 or 3, which decides below how many bytes are emitted.
    len = j;
    done = true;
    break;
  }
  // Four symbols make 24 bits, so three bytes; two symbols give one byte and three give two.
  uint32_t v = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
  out.push_back(static_cast<char>(v >> 16));
  if (len >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
  if (len == 4) out.push_back(static_cast<char>(v & 0xff));
  return si;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  // Upper bound: every four input characters give at most three bytes, plus room for a last
  // partial quantum.
  out.reserve(text.size() / 4 * 3 + 3);
  size_t si = 0;
  bool done = false;
  // Stops when a quantum reports the end (padding or exhausted input) or the index reaches the
  // end; empty text decodes to an empty string.
  while (!done && si < text.size()) {
    auto next = decode_quantum(text, si, out, done);
    if (!next) return fail(next.error());
    si = *next;
  }
  return out;
}

Result<std::string> aes_gcm_seal(std::string_view key32, std::string_view nonce12,
                                 std::string_view plain) {
  if (auto st = check_gcm_params(key32, nonce12); !st) return fail(st.error());
  auto ctx = gcm_context(key32, nonce12, true);
  if (!ctx) return fail(ctx.error());
  std::string out;
  out.reserve(plain.size() + kGcmTagSize);
  unsigned char rest[16];  // GCM writes nothing at Final; the buffer only satisfies the API
  int n = 0;
  // The ciphertext is as long as the plaintext; Final must run before the tag can be read.
  if (!cipher_update(ctx->get(), plain, out) || EVP_CipherFinal_ex(ctx->get(), rest, &n) != 1) {
    return fail(Errc::other, "cipher: sealing failed");
  }
  // The tag goes straight onto the end, so the result is ciphertext followed by tag.
  size_t at = out.size();
  out.resize(at + kGcmTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, bytes(out) + at) != 1) {
    return fail(Errc::other, "cipher: sealing failed");
  }
  return out;
}

Result<std::string> aes_gcm_open(std::string_view key32, std::string_view nonce12,
                                 std::string_view sealed) {
  if (auto st = check_gcm_params(key32, nonce12); !st) return fail(st.error());
  // Input too short to hold a tag is reported as an authentication failure.
  if (sealed.size() < kGcmTagSize) {
    return fail(Errc::bad_input, "cipher: message authentication failed");
  }
  auto ctx = gcm_context(key32, nonce12, false);
  if (!ctx) return fail(ctx.error());
  // The last kGcmTagSize bytes are the tag and the rest is ciphertext: 20 sealed bytes split into
  // 4 of ciphertext and a 16-byte tag.
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out;
  out.reserve(body.size());
  if (!cipher_update(ctx->get(), body, out) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    return fail(Errc::other, "cipher: opening failed");
  }
  // The tag is checked here: nothing decrypted is handed out unless it matches.
  unsigned char rest[16];
  int n = 0;
  if (EVP_CipherFinal_ex(ctx->get(), rest, &n) != 1) {
    // The decrypted bytes are wiped before the failure return, so unauthenticated plaintext is not
    // left in released memory.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(Errc::bad_input, "cipher: message authentication failed");
  }
  return out;
}

// Lengths are compared first and openly; only the content comparison is constant-time, since
// CRYPTO_memcmp looks at every byte whatever the first difference.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ludra::crypto
