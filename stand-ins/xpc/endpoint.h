// The sockets behind a Mach service name: a SOCK_SEQPACKET UNIX-domain
// socket in the abstract namespace at "\0" + name.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna::xpc::endpoint {

// A connected socket (close-on-exec); an error when nothing listens there or
// the name does not fit an abstract address.
Result<int> Connect(std::string_view name);

// A bound, listening socket (close-on-exec); an error when the name is taken.
Result<int> Listen(std::string_view name);

// Whether a socket of this process listens on the service `name`: a
// listener whose bind failed because another process holds the name has
// none.
bool ListeningHere(std::string_view name);

// The user id of the process that made the peer's socket listen; an error
// when the kernel gives none. Callers refuse on error.
Result<unsigned> PeerUid(int fd);

}  // namespace qirna::xpc::endpoint
