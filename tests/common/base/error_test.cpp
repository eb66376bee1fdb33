// Errors as values: the message a caller shows, the kind a VPN error keeps,
// and context prefixes.
#include <gtest/gtest.h>

#include "common/base/error.h"

namespace qirna {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Fail("invalid profile");
  return 3;
}

TEST(Error, MessageKindAndPrefix) {
  const Error plain("no such preference");
  EXPECT_EQ(plain.Message(), "no such preference");
  EXPECT_FALSE(plain.Type().has_value());

  const Error typed("auth_fail", "authentication failed");
  EXPECT_EQ(typed.Message(), "authentication failed");
  EXPECT_EQ(typed.Type(), "auth_fail");

  const Error wrapped = typed.Prefixed("start error: ");
  EXPECT_EQ(wrapped.Message(), "start error: authentication failed");
  EXPECT_EQ(wrapped.Type(), "auth_fail");
  EXPECT_EQ(typed.Message(), "authentication failed");  // the original is unchanged

  EXPECT_EQ(Error("x"), Error("x"));
  EXPECT_NE(Error("x"), Error("", "x"));  // a kind, even empty, makes another error
}

TEST(Error, ResultCarriesValueOrError) {
  const auto good = Parse(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 3);
  const auto bad = Parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid profile");
  const Result<int> typed = Fail(Error("auth_fail", "authentication failed"));
  EXPECT_EQ(typed.error().Type(), "auth_fail");
}

}  // namespace
}  // namespace qirna
