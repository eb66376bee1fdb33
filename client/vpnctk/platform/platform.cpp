// The platform module's public operations, bound to the helper's label.
#include "client/vpnctk/platform/platform.h"

#include "client/vpnctk/platform/platform_linux.h"
#include "client/vpnctk/vpnctk.h"

namespace qirna::platform {

// Each operation here only binds the helper's label and passes the result through unchanged.
bool IsHelperInstalled() {
  return detail::isHelperInstalled(vpnctk::HelperBundleId);
}

Result<void> InstallHelper() {
  return detail::installHelper(vpnctk::HelperBundleId);
}

Result<StartInfo> StartHelper() {
  return detail::startHelper(vpnctk::HelperBundleId);
}

// The plain string converts to a successful Result.
Result<std::string> RPCSocketPath() {
  return detail::rpcSocketPath();
}

// For a socket "/run/x.sock" this gives "&{/run/x.sock <redacted>}".
std::string StartInfo::String() const {
  return "&{" + ManagementSocket + " <redacted>}";
}

}  // namespace qirna::platform
