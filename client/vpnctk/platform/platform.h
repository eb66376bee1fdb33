// The platform module's public operations: whether the privileged helper is
// installed, its installation through the privileged-helper mechanism, its
// start over XPC and the management socket path.
// The implementations for this system, which these bind to the helper's
// label, are declared in platform_linux.h.
#pragma once

#include <string>

#include "common/base/error.h"

namespace qirna::platform {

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

}  // namespace qirna::platform
