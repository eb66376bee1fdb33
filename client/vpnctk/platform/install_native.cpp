// The native installation functions: blessing, querying and removing the
// helper's job through the privileged-helper stand-in. Their trace lines go
// to standard output, each written whole and flushed at once.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "client/vpnctk/platform/native.h"
#include "stand-ins/launchd/authorization.h"
#include "stand-ins/launchd/service_management.h"

namespace {

namespace ld = qirna::launchd;

void PrintLine(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Labels arrive as NUL-terminated bytes from the caller; a missing one is an
// empty label, which the registry refuses.
std::string_view Label(const char* label) {
  return label ? std::string_view(label) : "";
}

}  // namespace

extern "C" {

std::int32_t install_helper(const char* label) {
  ld::AuthorizationRef auth;
  if (ld::AuthorizationCreate(nullptr, nullptr, ld::kAuthorizationFlagDefaults, &auth) !=
      ld::errAuthorizationSuccess) {
    PrintLine("install_helper: error getting authorization");
    return 0;
  }
  std::optional<ld::JobError> error;
  if (ld::SMJobBless(ld::kSMDomainSystemLaunchd, Label(label), auth, &error)) {
    PrintLine("install_helper: success");
    return 1;
  }
  PrintLine("install_helper: " + (error ? error->description : std::string()));
  return 0;
}

std::int32_t is_helper_installed(const char* label) {
  return ld::SMJobCopyDictionary(ld::kSMDomainSystemLaunchd, Label(label)).has_value() ? 1 : 0;
}

std::int32_t remove_helper(const char* label) {
  const ld::AuthorizationItemSet rights = {{std::string(ld::kDaemonsModifyRight), "", 0}};
  const ld::AuthorizationItemSet environment = {
      {"prompt", "This will remove the previously installed helper.", 0}};
  const ld::AuthorizationFlags flags = ld::kAuthorizationFlagInteractionAllowed |
                                       ld::kAuthorizationFlagExtendRights |
                                       ld::kAuthorizationFlagPreAuthorize;
  ld::AuthorizationRef auth;
  if (ld::AuthorizationCreate(&rights, &environment, flags, &auth) != ld::errAuthorizationSuccess) {
    PrintLine("ERROR GETTING AUTHORIZATION");
    return 0;
  }
  std::optional<ld::JobError> error;
  if (ld::SMJobRemove(ld::kSMDomainSystemLaunchd, Label(label), auth, true, &error)) {
    PrintLine("REMOVED!");
    return 1;
  }
  PrintLine("ERROR");
  PrintLine(error ? error->description : std::string());
  return 0;
}

}  // extern "C"
