// Abstract-namespace SOCK_SEQPACKET sockets for service names.
#include "stand-ins/xpc/endpoint.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <filesystem>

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

bool ListeningHere(std::string_view name) {
  sockaddr_un want;
  socklen_t want_len;
  if (!MakeAddress(name, want, want_len)) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string fd_text = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), fd).ec != std::errc()) {
      continue;
    }
    int listening = 0;
    int type = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    len = sizeof type;
    // Abstract names are kept per socket type.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) continue;
    sockaddr_un addr{};
    socklen_t addr_len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) continue;
    if (addr_len == want_len && std::memcmp(&addr, &want, want_len) == 0) return true;
  }
  return false;
}

Result<unsigned> PeerUid(int fd) {
  auto cred = peercred::Get(fd);
  if (!cred) return Fail(cred.error());
  return static_cast<unsigned>(cred->Uid);
}

}  // namespace qirna::xpc::endpoint
