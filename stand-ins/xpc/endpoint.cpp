// Abstract-namespace SOCK_SEQPACKET sockets for service names.
#include "stand-ins/xpc/endpoint.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/net/peercred/peercred.h"

namespace qirna::xpc::endpoint {
namespace {

// Fills `addr` with "\0" + name; false when the name is empty or too long.
bool MakeAddress(std::string_view name, sockaddr_un& addr, socklen_t& len) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() > sizeof addr.sun_path - 1) return false;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

Error SystemError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Result<int> Connect(std::string_view name) {
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(name, addr, len)) return Fail("invalid service name");
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("socket"));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error e = SystemError("connect");
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

Result<int> Listen(std::string_view name) {
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(name, addr, len)) return Fail("invalid service name");
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    Error e = SystemError("listen");
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

Result<unsigned> PeerUid(int fd) {
  auto cred = peercred::Get(fd);
  if (!cred) return Fail(cred.error());
  return static_cast<unsigned>(cred->Uid);
}

}  // namespace qirna::xpc::endpoint
