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

}  // namespace qirna::platform
