#include "base/error.h"

#include <gtest/gtest.h>

namespace ludra {
namespace {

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
  EXPECT_EQ(bad.error(), Error::conflict("taken"));
}

}  // namespace
}  // namespace ludra
