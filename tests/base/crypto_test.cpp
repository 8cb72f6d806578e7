/*
 * Checks the crypto helpers against fixed vectors and round trips. SHA-256 is tested one-shot and
 * streamed in pieces. The file also covers hex output, constant-time equality, random bytes and
 * base64 with its line-break and error rules. AES-256-GCM must seal and open known cases exactly
 * and refuse damaged or wrongly sized input. unhex turns the hex vectors into raw bytes so that
 * both hex and raw outputs can be compared.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace ludra::crypto {
namespace {

// Bytes from lower-case hexadecimal (test vectors are published that way).
std::string unhex(std::string_view h) {
  std::string out;
  // Reads two hex digits per byte. An odd trailing digit is dropped, because the loop needs a full
  // pair.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Each vector is checked twice: against the hex digest, and, through unhex, against the raw
// 32-byte result. The million-byte input runs through many compression blocks.
TEST(CryptoTest, Sha256MatchesPublishedVectors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.in), c.want) << "input of " << c.in.size() << " bytes";
    EXPECT_EQ(sha256(c.in), unhex(c.want));
  }
}

TEST(CryptoTest, StreamedSha256EqualsOneShot) {
  std::string data;
  // A fixed byte pattern, so every run hashes the same data.
  for (int i = 0; i < 100000; i++) data.push_back(static_cast<char>(i * 7 + i / 256));
  // The piece sizes fall below, at and above the 64-byte SHA-256 block, and include one piece
  // holding everything. Streaming must match the one-shot digest every time. A hasher finished
  // with no input must equal the hash of the empty string.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{4096}, data.size()}) {
    Sha256 h;
    for (size_t off = 0; off < data.size(); off += piece) {
      h.update(std::string_view(data).substr(off, piece));
    }
    EXPECT_EQ(h.finish_hex(), sha256_hex(data)) << "piece " << piece;
  }
  Sha256 empty;
  EXPECT_EQ(empty.finish_hex(), sha256_hex(""));
}

// hex writes lower case, two digits per byte. Constant-time equality must be false for one
// differing byte and for different lengths, including empty against non-empty.
TEST(CryptoTest, HexAndConstantTimeEquality) {
  EXPECT_EQ(hex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex(""), "");
  EXPECT_TRUE(equal_constant_time("secret", "secret"));
  EXPECT_TRUE(equal_constant_time("", ""));
  EXPECT_FALSE(equal_constant_time("secret", "secreT"));
  EXPECT_FALSE(equal_constant_time("secret", "secret2"));
  EXPECT_FALSE(equal_constant_time("", "x"));
}

// Two 32-byte draws must differ. Zero bytes is a valid request and gives an empty string.
TEST(CryptoTest, RandomBytesHaveTheLengthAndDiffer) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto none = random_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// These cover every padding case: inputs whose lengths leave remainders 1, 2 and 0, each encoded
// and then decoded back.
TEST(CryptoTest, Base64Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded << ": " << back.error();
    EXPECT_EQ(*back, plain);
  }
}

// Every prefix and suffix of the 256 byte values, at lengths 0 to 256, must survive an
// encode-decode round trip.
TEST(CryptoTest, Base64RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= all.size(); n++) {
    for (const std::string& in : {all.substr(0, n), all.substr(256 - n)}) {
      auto back = base64_decode(base64_encode(in));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, in) << "length " << n;
    }
  }
}

TEST(CryptoTest, Base64DecodeSkipsLineBreaksAndReportsTheBadByte) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  };
  // CR and LF are skipped anywhere, even inside the padding, while a space is refused. The error
  // offset indexes the original input, so in "Zm8=\nx" the newline is counted and byte 5 is
  // reported. URL-safe letters, missing or partial padding, and data after padding are all
  // refused.
  const Case cases[] = {
      {"Zm9v\r\nYg==\n", "foob", true},
      {"Zm\n9v", "foo", true},
      {"Zg=\n=", "f", true},
      {"Zg==\r\n\r\n", "f", true},
      {"Zh==", "f", true},  // stray low bits are tolerated
      {"Zm9v!", "illegal base64 data at input byte 4", false},
      {" Zg==", "illegal base64 data at input byte 0", false},
      {"Zm9v-_==", "illegal base64 data at input byte 4", false},
      {"Zg", "illegal base64 data at input byte 0", false},
      {"Zm9vY", "illegal base64 data at input byte 4", false},
      {"Zg=", "illegal base64 data at input byte 3", false},
      {"Zg=a", "illegal base64 data at input byte 2", false},
      {"Z===", "illegal base64 data at input byte 1", false},
      {"=", "illegal base64 data at input byte 0", false},
      {"Zg==Zg==", "illegal base64 data at input byte 4", false},
      {"Zm8=\nx", "illegal base64 data at input byte 5", false},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), Error::bad_input(c.want)) << c.in;
    }
  }
}

// Hex fields of one case. The tag is kept apart from the ciphertext, and sealing joins them.
struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plain;
  const char* cipher;
  const char* tag;
};

// AES-256 cases of the GCM paper's test vectors (96-bit nonces, no additional data).
const GcmVector kGcmVectors[] = {
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

// The seal output is the ciphertext followed by the tag. It is compared in hex so that a mismatch
// prints readably, and opening must give back the plaintext.
TEST(CryptoTest, AesGcmMatchesPublishedVectors) {
  for (const auto& v : kGcmVectors) {
    std::string key = unhex(v.key), nonce = unhex(v.nonce), plain = unhex(v.plain);
    std::string sealed = unhex(v.cipher) + unhex(v.tag);
    auto got = aes_gcm_seal(key, nonce, plain);
    ASSERT_TRUE(got) << v.name << ": " << got.error();
    EXPECT_EQ(hex(*got), hex(sealed)) << v.name;
    auto opened = aes_gcm_open(key, nonce, sealed);
    ASSERT_TRUE(opened) << v.name << ": " << opened.error();
    EXPECT_EQ(*opened, plain) << v.name;
  }
}

TEST(CryptoTest, AesGcmOpenRefusesDamagedOrMisusedInput) {
  // Uses the third vector because it has a non-empty ciphertext to damage.
  const GcmVector& v = kGcmVectors[2];
  std::string key = unhex(v.key), nonce = unhex(v.nonce);
  std::string sealed = unhex(v.cipher) + unhex(v.tag);
  std::string bad_tag = sealed, bad_body = sealed, wrong_key = key;
  bad_tag.back() ^= 0x01;
  bad_body[5] ^= 0x80;
  wrong_key[0] ^= 0x01;
  const std::string auth_failed = "cipher: message authentication failed";
  struct Case {
    const char* name;
    std::string key, nonce, sealed, want;
  };
  // Flipping one bit of the tag, the ciphertext or the key, or cutting the input short, all give
  // the same authentication error. A bad key size or nonce length gives its own message instead.
  const Case cases[] = {
      {"tampered tag", key, nonce, bad_tag, auth_failed},
      {"tampered ciphertext", key, nonce, bad_body, auth_failed},
      {"wrong key", wrong_key, nonce, sealed, auth_failed},
      {"truncated", key, nonce, sealed.substr(0, sealed.size() - 1), auth_failed},
      {"shorter than the tag", key, nonce, sealed.substr(0, kGcmTagSize - 1), auth_failed},
      {"16-byte key", key.substr(0, 16), nonce, sealed, "crypto/aes: invalid key size 16"},
      {"8-byte nonce", key, nonce.substr(0, 8), sealed,
       "cipher: incorrect nonce length given to GCM"},
  };
  for (const auto& c : cases) {
    auto got = aes_gcm_open(c.key, c.nonce, c.sealed);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }
  // Sealing also refuses a 31-byte key and a 13-byte nonce.
  EXPECT_FALSE(aes_gcm_seal(key.substr(0, 31), nonce, "x"));
  EXPECT_FALSE(aes_gcm_seal(key, nonce + "x", "x"));
}

TEST(CryptoTest, AesGcmRoundTripsWithFreshKey) {
  auto key = random_bytes(32);
  auto nonce = random_bytes(kGcmNonceSize);
  ASSERT_TRUE(key && nonce);
  // With a fresh random key and nonce, the empty, short and 70000-byte inputs each seal to their
  // length plus the tag and then open back unchanged.
  for (const std::string& plain : {std::string(), std::string("token"), std::string(70000, 'z')}) {
    auto sealed = aes_gcm_seal(*key, *nonce, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), plain.size() + kGcmTagSize);
    auto opened = aes_gcm_open(*key, *nonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

}  // namespace
}  // namespace ludra::crypto
