// Installation test and installation of the helper on this system: the
// launchd control tool for the test, the native library for the blessing.
#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/platform.h"
#include "common/log/log.h"
#include "common/process/process.h"

namespace qirna::platform {

bool isHelperInstalled(std::string_view label, std::string_view launchctl) {
  auto child = process::Start(launchctl, {"print", "system/" + std::string(label)});
  if (!child) {
    log::Error("launchctl start: ", child.error());
    return false;
  }
  // Any unsuccessful end, by status, signal or a failed wait, means "not
  // installed" and is not worth a record.
  return child->Wait().has_value();
}

Result<void> installHelper(std::string_view label, InstallFunc install) {
  if (install == nullptr) install = install_helper;
  const std::string copy(label);  // freed on every return path
  if (install(copy.c_str()) != 1) return Fail("error installing helper tool");
  return {};
}

}  // namespace qirna::platform
