#include "base/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/run_places_wait.h"
#include "support/wait.h"

namespace ludra::password {
namespace {

// Published bcrypt vectors (Openwall's crypt_blowfish test set) and hashes as other
// implementations write them: all three prefixes name the same algorithm.
TEST(PasswordTest, MatchesForeignHashes) {
  struct Case {
    std::string hash;
    std::string password;
  };
  const Case cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3"},
      {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
      {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
      // A "$2a$" hash from an implementation without the old sign-extension countermeasure.
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(matches(c.hash, c.password)) << c.hash;
    EXPECT_FALSE(matches(c.hash, c.password + "x")) << c.hash;
  }
}

TEST(PasswordTest, MatchesHashFromLibxcryptDirectly) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof(salt)), nullptr);
  crypt_data data{};
  const char* h = crypt_rn("correct horse", salt, &data, sizeof(data));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(std::string(h).starts_with("$2b$04$")) << h;
  EXPECT_TRUE(matches(h, "correct horse"));
  EXPECT_FALSE(matches(h, "correct horsE"));
}

TEST(PasswordTest, HashIsTwoACostTenAndSalted) {
  auto a = hash("s3cret-pass");
  auto b = hash("s3cret-pass");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(a->starts_with("$2a$10$")) << *a;
  EXPECT_EQ(a->size(), 60u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(matches(*a, "s3cret-pass"));
  EXPECT_FALSE(matches(*a, "s3cret-pas"));
  // Other implementations may relabel the hash; the digest still reads the same.
  for (const char* prefix : {"$2b$", "$2y$"}) {
    EXPECT_TRUE(matches(prefix + a->substr(4), "s3cret-pass")) << prefix;
  }
}

TEST(PasswordTest, RefusesWhatBcryptWouldCut) {
  const std::string p72(72, 'p');
  auto h = hash(p72);
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(matches(*h, p72));
  // bcrypt itself would ignore byte 73 and everything after a NUL: both must fail instead.
  EXPECT_FALSE(matches(*h, p72 + "q"));

  struct Case {
    std::string password;
    std::string want;
  };
  const Case cases[] = {
      {std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
      {std::string("prefix\0suffix", 13), "bcrypt: password contains a NUL byte"},
      {std::string("\0", 1), "bcrypt: password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = hash(c.password);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), Error::bad_input(c.want));
  }

  auto nul = hash("prefix");
  ASSERT_TRUE(nul) << nul.error();
  EXPECT_FALSE(matches(*nul, std::string("prefix\0suffix", 13)));

  // The published 72-byte vector was made from a longer text that other hashers cut silently.
  const std::string vec = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
  const std::string first72 =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_TRUE(matches(vec, first72));
  EXPECT_FALSE(matches(vec, first72 + "chars after 72 are ignored"));
}

TEST(PasswordTest, MalformedHashesNeverMatch) {
  const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  const std::string cases[] = {
      "",
      "*0",
      "*1",
      "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$1$salt$abcdefghijklmnopqrstuv",
      good.substr(0, 59),
      good + "A",
      "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeX",
  };
  for (const auto& h : cases) EXPECT_FALSE(matches(h, "U*U")) << h;
}

TEST(PasswordTest, VerifyNothingMatchesNothing) {
  // It runs like a comparison and refuses nothing but a lack of places.
  EXPECT_TRUE(verify_nothing("correct horse"));
  EXPECT_TRUE(verify_nothing(""));
  EXPECT_TRUE(verify_nothing(std::string(100, 'x')));
}

TEST(RunPlacesTest, AtMostItsPlacesAtOnce) {
  RunPlaces places(2, std::chrono::milliseconds(20));
  RunPlaces::Held a(places);
  RunPlaces::Held b(places);
  ASSERT_TRUE(a.ok() && b.ok());
  {
    RunPlaces::Held c(places);
    EXPECT_FALSE(c.ok());  // gave up after its wait
  }
  EXPECT_EQ(places.waiting(), 0u);
}

// Every bcrypt run of the process takes one of its places: with all of them held, hashing and
// checking are refused as busy after their wait; a run that waits gets the first place set free.
TEST(RunPlacesTest, RunsWaitForAPlaceThenGiveUp) {
  RunPlaces& places = run_places();
  auto h = hash("correct horse");
  ASSERT_TRUE(h) << h.error();
  testing::RunPlacesWait wait(std::chrono::milliseconds(20));
  std::optional<RunPlaces::Held> held[kConcurrentRuns];
  for (auto& p : held) {
    p.emplace(places);
    ASSERT_TRUE(p->ok());
  }
  auto busy_hash = hash("correct horse");
  ASSERT_FALSE(busy_hash);
  EXPECT_EQ(busy_hash.error().code, Errc::unavailable);
  EXPECT_EQ(busy_hash.error().message, kBusyMessage);
  auto busy_check = verify(*h, "correct horse");
  ASSERT_FALSE(busy_check);
  EXPECT_EQ(busy_check.error().code, Errc::unavailable);
  EXPECT_FALSE(verify_nothing("correct horse"));
  EXPECT_FALSE(matches(*h, "correct horse"));

  wait.set(std::chrono::minutes(10));
  Result<bool> waited = false;
  std::thread waiter([&] { waited = verify(*h, "correct horse"); });
  ASSERT_TRUE(testing::WaitUntil([&] { return places.waiting() == 1; }, std::chrono::minutes(1)));
  held[0].reset();
  waiter.join();
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_TRUE(*waited);
}

}  // namespace
}  // namespace ludra::password
