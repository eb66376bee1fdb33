// The development helper's XPC side: the native listener of the platform
// library, answering with this build's toolkit version.
#include "tests/support/devhelper/xpc_side.h"

#include <unistd.h>

#include <string>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/vpnctk.h"
#include "stand-ins/xpc/endpoint.h"

namespace qirna::devhelper {

bool ServiceAnswers(const std::string& service) {
  auto fd = xpc::endpoint::Connect(service);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

bool StartXPCSide(const std::string& service, const std::string& socket,
                  const std::string& password) {
  const std::string version(vpnctk::Version);
  open_xpc_listener(service.c_str(), version.c_str(), socket.c_str(), password.c_str());
  // The native listener reports a taken name only to its own handler; the
  // name is ours exactly when one of our sockets listens on it.
  return xpc::endpoint::ListeningHere(service);
}

}  // namespace qirna::devhelper
