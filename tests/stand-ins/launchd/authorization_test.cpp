// The authorization stand-in: the right to change the system launchd domain
// is granted to the superuser alone. Blessing and removal are tested through
// the native installation functions that use them
// (tests/client/vpnctk/platform/registry_test.cpp).
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "stand-ins/launchd/authorization.h"
#include "stand-ins/launchd/service_management.h"
#include "tests/support/install/support.h"

namespace qirna::launchd {
namespace {

using qirna::testing::kNobody;

TEST(Authorization, GrantsRightsOnlyToTheSuperuser) {
  const AuthorizationItemSet rights = {{std::string(kDaemonsModifyRight), "", 0}};
  const AuthorizationFlags extend = kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
  AuthorizationRef ref;
  EXPECT_EQ(AuthorizationCreate(&rights, nullptr, 0x80, &ref), errAuthorizationInvalidFlags);
  EXPECT_EQ(AuthorizationCreate(&rights, nullptr, extend, nullptr), errAuthorizationInvalidPointer);
  // Without extending, nothing is granted and nothing is refused.
  ASSERT_EQ(AuthorizationCreate(&rights, nullptr, kAuthorizationFlagDefaults, &ref),
            errAuthorizationSuccess);
  EXPECT_FALSE(ref->Has(std::string(kDaemonsModifyRight)));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to compare with another user";
  ASSERT_EQ(AuthorizationCreate(&rights, nullptr, extend, &ref), errAuthorizationSuccess);
  EXPECT_TRUE(ref->Has(std::string(kDaemonsModifyRight)));
  const auto as_nobody = qirna::testing::RunAsUser(kNobody, [&] {
    AuthorizationRef r;
    return AuthorizationCreate(&rights, nullptr, extend, &r) == errAuthorizationDenied ? 7 : 0;
  });
  EXPECT_EQ(as_nobody.result, 7);
}

}  // namespace
}  // namespace qirna::launchd
