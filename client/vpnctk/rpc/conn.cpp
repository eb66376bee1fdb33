// Socket-level operations of the management connection.
#include "client/vpnctk/rpc/conn.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/errno_text.h"
#include "common/base/write_all.h"

namespace qirna::rpc {
namespace {

std::string AddressText(const sockaddr_un& addr, socklen_t len) {
  const std::size_t off = offsetof(sockaddr_un, sun_path);
  if (len <= off) return "@";
  std::string path(addr.sun_path, len - off);
  if (path.empty() || path[0] == '\0') return "@" + (path.empty() ? "" : path.substr(1));
  if (const auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  return path;
}

std::string LocalText(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "@";
  return AddressText(addr, len);
}

std::string PeerText(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  const std::string text = AddressText(addr, len);
  return text == "@" ? "" : text;
}

timeval ToTimeval(std::chrono::nanoseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  // A zero timeval means "no time-out": keep a tiny one instead.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

}  // namespace

Error SocketError(std::string_view op, int fd, int err) {
  std::string text(op);
  text += " unix ";
  text += LocalText(fd);
  text += "->";
  text += PeerText(fd);
  text += ": ";
  text += op;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

Result<int> DialUnix(const std::string& path, std::chrono::nanoseconds timeout) {
  const std::string prefix = "dial unix " + path + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(prefix + "connect: " + ErrnoText(EINVAL));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(prefix + "socket: " + ErrnoText(errno));
  // A UNIX-domain connect waits only while the listener's queue is full, and
  // then for at most the send time-out.
  const timeval tv = ToTimeval(timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int rc;
  while ((rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) != 0 &&
         errno == EINTR) {
    // Interrupted by a signal: still the same attempt, with the time left.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      errno = EAGAIN;
      break;
    }
    const timeval rest = ToTimeval(left);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &rest, sizeof rest);
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EINPROGRESS) return Fail(prefix + "i/o timeout");
    return Fail(prefix + "connect: " + ErrnoText(err));
  }
  const timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

Result<void> WriteAll(int fd, std::string_view data) {
  const int err = qirna::WriteAll(fd, data, {.no_signal = true});
  if (err == 0) return {};
  // A stream socket takes at least one byte of a send or fails; EIO keeps
  // the impossible case an error rather than a retry for ever.
  return Fail(SocketError("write", fd, err == kWroteNothing ? EIO : err));
}

}  // namespace qirna::rpc
