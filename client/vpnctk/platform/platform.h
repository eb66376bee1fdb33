// The platform module's public operations: whether the privileged helper is
// installed, and its installation through the privileged-helper mechanism.
// The implementations for this system are in platform_linux.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna::platform {

// The launchd control tool that answers the installation test.
inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";

// Whether the helper's job is loaded in the system launchd domain.
bool IsHelperInstalled();

// Installs (blesses) the helper into the system launchd domain. The only
// error is "error installing helper tool".
Result<void> InstallHelper();

// --- Implementations (platform_linux.cpp) ---

// Runs `launchctl` "print" "system/<label>": true exactly when it exits
// with status 0. A launchctl that cannot be started is logged.
bool isHelperInstalled(std::string_view label, std::string_view launchctl = kLaunchctlPath);

// The native installation call: 1 blessed, anything else failed.
using InstallFunc = std::int32_t (*)(const char* label);

// Hands a NUL-terminated copy of the label to `install` (the native
// install_helper unless a test passes another).
Result<void> installHelper(std::string_view label, InstallFunc install = nullptr);

}  // namespace qirna::platform
