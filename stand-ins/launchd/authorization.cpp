// Authorisation references of the calling process.
#include "stand-ins/launchd/authorization.h"

#include <unistd.h>

#include <algorithm>

namespace qirna::launchd {

// Exact string match by linear search; a reference made without rights answers false for every
// right.
bool Authorization::Has(const std::string& right) const {
  return std::find(rights.begin(), rights.end(), right) != rights.end();
}

OSStatus AuthorizationCreate(const AuthorizationItemSet* rights,
                             const AuthorizationItemSet* /*environment*/, AuthorizationFlags flags,
                             AuthorizationRef* authorization) {
  constexpr AuthorizationFlags known =
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
      kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
      kAuthorizationFlagPreAuthorize;
  // The out pointer is checked before the flags, so a null pointer with unknown flags reports the
  // pointer; on any failure *authorization is left as it was.
  if (authorization == nullptr) return errAuthorizationInvalidPointer;
  if ((flags & ~known) != 0) return errAuthorizationInvalidFlags;

  auto auth = std::make_shared<Authorization>();
  auth->euid = ::geteuid();
  if (rights != nullptr && (flags & kAuthorizationFlagExtendRights) != 0) {
    // A non-empty request from anyone but euid 0 is refused whole; an empty one succeeds for
    // anyone and grants nothing.
    if (!rights->empty() && auth->euid != 0) return errAuthorizationDenied;
    for (const auto& item : *rights) auth->rights.push_back(item.name);
  }
  *authorization = std::move(auth);
  return errAuthorizationSuccess;
}

}  // namespace qirna::launchd
