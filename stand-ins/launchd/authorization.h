// Stand-in for the Security framework's authorisation references. Nobody can
// be asked for a password here, so a right is granted only to a caller that
// already runs as the superuser.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qirna::launchd {

using OSStatus = std::int32_t;
inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidPointer = -60004;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationInvalidFlags = -60011;

using AuthorizationFlags = std::uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

struct AuthorizationItem {
  std::string name;
  std::string value;
  std::uint32_t flags = 0;
};
using AuthorizationItemSet = std::vector<AuthorizationItem>;

// What a reference stands for: the caller's effective user and the rights
// it was granted when the reference was made.
struct Authorization {
  uid_t euid = 0;
  std::vector<std::string> rights;

  bool Has(const std::string& right) const;
};
using AuthorizationRef = std::shared_ptr<const Authorization>;

// Makes a reference for the calling process. Without
// kAuthorizationFlagExtendRights no right is granted and the call succeeds;
// with it, every requested right is granted to the superuser and refused
// (errAuthorizationDenied) to anyone else. The environment (a prompt text)
// has nobody to show it to and is ignored.
OSStatus AuthorizationCreate(const AuthorizationItemSet* rights,
                             const AuthorizationItemSet* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization);

}  // namespace qirna::launchd
