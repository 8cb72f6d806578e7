#include "base/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/run_slots.h"

namespace ludra::password {

namespace {

constexpr std::string_view kWrittenPrefix = "$2a$";
// The prefix handed to libxcrypt: its "$2a$" carries a countermeasure for an old sign-extension
// bug that changes the hash of some passwords with 8-bit bytes; "$2b$" is the plain algorithm that
// every other implementation computes under all three prefixes.
constexpr std::string_view kComputePrefix = "$2b$";
constexpr size_t kHashSize = 60;  // "$2b$10$" + 22 salt + 31 digest characters

Status check_password(std::string_view password) {
  if (password.size() > kMaxBytes) {
    return fail(Errc::bad_input, "bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return fail(Errc::bad_input, "bcrypt: password contains a NUL byte");
  }
  return {};
}

bool known_prefix(std::string_view h) {
  return h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$");
}

// Runs bcrypt on password (no NUL, at most 72 bytes) under setting (a "$2b$" salt or hash).
// libxcrypt answers a failure with NULL or a "*0"/"*1" token, never a "$2" text.
Result<std::string> run_bcrypt(std::string_view password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // ~32 KiB: keep it off the stack
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::string result = out == nullptr ? std::string() : std::string(out);
  explicit_bzero(data.get(), sizeof(crypt_data));  // it held the password's key schedule
  if (!result.starts_with("$2") || result.size() != kHashSize) {
    return fail(Errc::other, "bcrypt: hashing failed");
  }
  return result;
}

}  // namespace

RunPlaces::RunPlaces(size_t places, std::chrono::milliseconds wait) : free_(places), wait_(wait) {}

RunPlaces::Held::Held(RunPlaces& places) : places_(places), ok_(places.Take()) {}

RunPlaces::Held::~Held() {
  if (ok_) places_.Give();
}

bool RunPlaces::Take() {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return true;
    }
  }
  // The run slot serves others while this waits; it is taken back after the lock is let go
  // (objects end in reverse order), so no thread waits for a slot while holding the lock.
  BlockingWait blocking;
  std::unique_lock lock(mu_);
  ++waiting_;
  const bool got = freed_.wait_for(lock, wait_, [&] { return free_ > 0; });
  --waiting_;
  if (got) --free_;
  return got;
}

void RunPlaces::Give() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

size_t RunPlaces::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void RunPlaces::SetWaitForTest(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  wait_ = wait;
}

RunPlaces& run_places() {
  static RunPlaces places(kConcurrentRuns, kRunWait);
  return places;
}

namespace {

Error Busy() { return Error{Errc::unavailable, std::string(kBusyMessage)}; }

// Runs bcrypt on password under setting within a place of the class.
Result<std::string> run_bounded(std::string_view password, const std::string& setting) {
  RunPlaces::Held place(run_places());
  if (!place.ok()) return fail(Busy());
  return run_bcrypt(password, setting);
}

// A cost-10 hash of a random secret nobody kept: no password is known to match it, and checking
// one against it costs what checking against an account's hash costs.
constexpr std::string_view kNothingHash =
    "$2b$10$s9Mdw4/2sd/K0uowcybYTOIGxAF/GylVp1u4iZeur1s92mMe9QWI6";

}  // namespace

Result<std::string> hash(std::string_view password) {
  if (auto st = check_password(password); !st) return fail(st.error());
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* made = crypt_gensalt_rn(std::string(kComputePrefix).c_str(), kBcryptCost, nullptr, 0,
                                      salt, sizeof(salt));
  if (made == nullptr || std::strncmp(made, "$2", 2) != 0) {
    return fail(Errc::other, "bcrypt: generate salt failed");
  }
  auto out = run_bounded(password, salt);
  if (!out) return out;
  out->replace(0, kWrittenPrefix.size(), kWrittenPrefix);
  return out;
}

Result<bool> verify(std::string_view hash, std::string_view password) {
  if (!check_password(password)) return false;
  if (hash.size() != kHashSize || !known_prefix(hash)) return false;
  std::string setting(kComputePrefix);
  setting.append(hash.substr(kComputePrefix.size()));
  auto out = run_bounded(password, setting);
  if (!out) {
    if (out.error().code == Errc::unavailable) return fail(out.error());
    return false;
  }
  // Only the prefix may differ: everything after it is cost, salt and digest.
  return CRYPTO_memcmp(out->data() + 4, hash.data() + 4, kHashSize - 4) == 0;
}

bool matches(std::string_view hash, std::string_view password) {
  auto v = verify(hash, password);
  return v && *v;
}

Status verify_nothing(std::string_view password) {
  // The same refusals as verify's, in the same order, so they cost the same.
  if (!check_password(password)) return {};
  auto out = run_bounded(password, std::string(kNothingHash));
  if (!out && out.error().code == Errc::unavailable) return fail(out.error());
  return {};
}

}  // namespace ludra::password
