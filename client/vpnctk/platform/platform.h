// The platform module's public operations: whether the privileged helper is
// installed, its installation through the privileged-helper mechanism, its
// start over XPC and the management socket path.
// The implementations for this system are in platform_linux.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace qirna::platform {

// The launchd control tool that answers the installation test.
inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";

// What the helper hands out over XPC. The socket path is only logged: the
// client dials RPCSocketPath().
struct StartInfo {
  std::string ManagementSocket;
  std::string ManagementPassword;

  // "&{<socket> <redacted>}": the password never reaches a log line.
  std::string String() const;
};

// Whether the helper's job is loaded in the system launchd domain.
bool IsHelperInstalled();

// Installs (blesses) the helper into the system launchd domain. The only
// error is "error installing helper tool".
Result<void> InstallHelper();

// Asks the helper's service for the management socket and password; blocks
// until the exchange ends. Errors: "invalid XPC open result", "invalid UNIX
// socket path".
Result<StartInfo> StartHelper();

// The fixed management socket path, "/run/Qirna VPN Client.sock"; never an
// error.
Result<std::string> RPCSocketPath();

// --- Implementations (platform_linux.cpp) ---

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

}  // namespace qirna::platform
