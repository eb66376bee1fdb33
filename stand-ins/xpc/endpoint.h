// The sockets behind a Mach service name: a SOCK_SEQPACKET UNIX-domain
// socket at the name's path in the directory of service sockets
// (service_dir.h).
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "stand-ins/xpc/service_dir.h"

namespace qirna::xpc::endpoint {

// A connected socket (close-on-exec); an error when nothing listens there or
// the name is invalid.
Result<int> Connect(std::string_view name);

// A listening socket and what it holds while it serves the name.
struct Listening {
  int fd = -1;
  std::string path;
  service_dir::Lock lock;
};

// Serves the name: takes its listener lock, replaces a socket that a
// listener now gone left at its path, binds a socket there that every user
// may connect to and listens (close-on-exec). An error when another
// listener serves the name, or the directory or the path is not fit to
// serve in (see service_dir::LockService; a path holding anything but a
// socket is left alone).
Result<Listening> Listen(std::string_view name);

// Whether a socket of this process listens on the service `name`: a
// listener that could not take the name has none.
bool ListeningHere(std::string_view name);

// The user id of the process that made the peer's socket listen; an error
// when the kernel gives none. Callers refuse on error.
Result<unsigned> PeerUid(int fd);

}  // namespace qirna::xpc::endpoint
