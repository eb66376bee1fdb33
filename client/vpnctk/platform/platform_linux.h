// The platform module's implementations on this system (platform_linux.cpp),
// inside the module: the public operations of platform.h bind them to the
// helper's label; tests call them with another label, launchctl or native
// call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/vpnctk/platform/platform.h"
#include "common/base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace qirna::platform::detail {

// The launchd control tool that answers the installation test.
inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";

// A PID entry of launchctl's output ("\s+"?PID"?\s+=(\d+)"), compiled at
// start-up; nothing uses it.
extern const re2::RE2 pidRegex;

// Runs `launchctl` "print" "system/<label>": true exactly when it exits
// with status 0. A launchctl that cannot be started is logged.
bool isHelperInstalled(std::string_view label, std::string_view launchctl = kLaunchctlPath);

// The native installation call: 1 blessed, anything else failed.
using InstallFunc = std::int32_t (*)(const char* label);

// Hands a NUL-terminated copy of the label to `install` (the native
// install_helper unless a test passes another).
Result<void> installHelper(std::string_view label, InstallFunc install = nullptr);

std::string rpcSocketPath();

// The native start call: a malloc'ed "socket\npassword" text, or null.
using OpenXPCFunc = char* (*)(const char* name, const char* version);

// Runs the start exchange with the service `label` through `open` (the
// native open_xpc_connection unless a test passes another).
Result<StartInfo> startHelper(std::string_view label, OpenXPCFunc open = nullptr);

}  // namespace qirna::platform::detail
