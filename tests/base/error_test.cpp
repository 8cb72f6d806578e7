/*
 * Tests the error type. wrap puts a prefix before a message and keeps the code, Result<T> holds
 * either a value or an Error made by fail, and each Errc kind has its own constructor and a name
 * from errc_name.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ludra {
namespace {

// Prefix and message are joined with ": " even when the message is empty, so "p" and "" give "p:
// ". A wrap of a wrap still reports not_found.
TEST(ErrorTest, WrapKeepsCodeAndJoinsMessages) {
  struct Case {
    Error cause;
    std::string prefix;
    std::string want;
  };
  const Case cases[] = {
      {Error::not_found("not found"), "get task \"x\"", "get task \"x\": not found"},
      {Error::bad_input("bad"), "create task", "create task: bad"},
      {Error::other(""), "p", "p: "},
  };
  for (const auto& c : cases) {
    Error e = wrap(c.prefix, c.cause);
    EXPECT_EQ(e.message, c.want);
    EXPECT_EQ(e.code, c.cause.code) << c.want;
  }
  EXPECT_TRUE(wrap("a", wrap("b", Error::not_found("not found"))).is_not_found());
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 3;
  Result<int> bad = fail(Errc::conflict, "taken");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad);
  // Errors compare by code and message together, so the one fail built equals one from the
  // conflict constructor.
  EXPECT_EQ(bad.error(), Error::conflict("taken"));
}

TEST(ErrorTest, EachKindHasItsNameAndConstructor) {
  struct Case {
    Error error;
    Errc code;
    std::string name;
  };
  const Case cases[] = {
      {Error::other("m"), Errc::other, "other"},
      {Error::not_found("m"), Errc::not_found, "not_found"},
      {Error::bad_input("m"), Errc::bad_input, "bad_input"},
      {Error::unauthorized("m"), Errc::unauthorized, "unauthorized"},
      {Error::forbidden("m"), Errc::forbidden, "forbidden"},
      {Error::conflict("m"), Errc::conflict, "conflict"},
      {Error::unavailable("m"), Errc::unavailable, "unavailable"},
      {Error::upstream("m"), Errc::upstream, "upstream"},
      {Error::no_room("m"), Errc::no_room, "no_room"},
  };
  // Every kind is checked three ways: the code its constructor sets, its name, and that wrap
  // leaves the code as it was.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.name;
    EXPECT_EQ(errc_name(c.code), c.name);
    // A refusal for room stays one behind any prefix.
    EXPECT_EQ(wrap("write blob", c.error).code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace ludra
