// The management connection at the socket level: the one dial with its
// time-out, whole writes, and error texts that name the operation, the
// socket and the system's reason.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna::rpc {

// Connects a UNIX-domain stream socket to `path`: one attempt that gives up
// after `timeout` (when the listener's queue stays full). The socket has no
// time-out afterwards. Error: "dial unix <path>: connect: <reason>" or
// "dial unix <path>: i/o timeout".
Result<int> DialUnix(const std::string& path, std::chrono::nanoseconds timeout);

// "read unix @-><peer>: read: connection reset by peer" for op "read" and
// errno ECONNRESET; "@" stands for an unnamed local end.
Error SocketError(std::string_view op, int fd, int err);

// Hands all of `data` to the socket; a signal never raises SIGPIPE.
Result<void> WriteAll(int fd, std::string_view data);

}  // namespace qirna::rpc
