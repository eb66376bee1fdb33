// The helper's error record and the client's predefined errors: their
// texts, kinds and the JSON they are written as.
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "common/log/text.h"

namespace qirna::errors {
namespace {

// Plain JSON sorts its keys ("message" before "type"): the record is
// written only in its own order.
static_assert(!std::is_constructible_v<nlohmann::json, const VPNError&>);
static_assert(std::is_constructible_v<nlohmann::ordered_json, const VPNError&>);

TEST(VPNError, PredefinedErrors) {
  EXPECT_EQ(ErrAuthenticationFailed.Error(), "authentication failed");
  EXPECT_EQ(ErrAuthenticationFailed.Type, "auth_fail");
  EXPECT_EQ(ErrInvalidProfile.Error(), "invalid profile");
  EXPECT_EQ(ErrInvalidProfile.Type, "");
  EXPECT_EQ(log::Text(ErrInvalidProfile), "invalid profile");
  EXPECT_EQ(nlohmann::ordered_json(ErrInvalidProfile).dump(),
            R"({"type":"","message":"invalid profile"})");
  EXPECT_EQ(nlohmann::ordered_json(ErrAuthenticationFailed).dump(),
            R"({"type":"auth_fail","message":"authentication failed"})");
  const Error as_error = ErrAuthenticationFailed.AsError();
  EXPECT_EQ(as_error.Message(), "authentication failed");
  EXPECT_EQ(as_error.Type(), "auth_fail");
}

}  // namespace
}  // namespace qirna::errors
