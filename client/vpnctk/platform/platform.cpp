// The platform module's public operations, bound to the helper's label.
#include "client/vpnctk/platform/platform.h"

#include "client/vpnctk/vpnctk.h"

namespace qirna::platform {

bool IsHelperInstalled() {
  return isHelperInstalled(vpnctk::HelperBundleId);
}

Result<void> InstallHelper() {
  return installHelper(vpnctk::HelperBundleId);
}

Result<StartInfo> StartHelper() {
  return startHelper(vpnctk::HelperBundleId);
}

Result<std::string> RPCSocketPath() {
  return rpcSocketPath();
}

std::string StartInfo::String() const {
  return "&{" + ManagementSocket + " <redacted>}";
}

}  // namespace qirna::platform
