// The development helper's XPC side: the native listener of the platform
// library, answering with this build's toolkit version.
#include "tests/support/devhelper/xpc_side.h"

#include <string>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/vpnctk.h"

namespace qirna::devhelper {

void StartXPCSide(const std::string& service, const std::string& socket,
                  const std::string& password) {
  const std::string version(vpnctk::Version);
  open_xpc_listener(service.c_str(), version.c_str(), socket.c_str(), password.c_str());
}

}  // namespace qirna::devhelper
