// SOCK_SEQPACKET sockets at service names' paths.
#include "stand-ins/xpc/endpoint.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/base/errno_text.h"
#include "common/net/peercred/peercred.h"

namespace qirna::xpc::endpoint {
namespace {

// A path that SocketPath has checked to fit.
sockaddr_un Address(const std::string& path) {
  // Zero-filled first, so the copied path is still NUL-terminated: SocketPath refuses any path of
  // sizeof(sun_path) bytes or more, which leaves at least one zero byte after it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The text is "what: <errno text>". Callers pass errno before any later call can change it.
Error SystemError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, ErrnoText(err)));
}

}  // namespace

Result<int> Connect(std::string_view name) {
  auto path = service_dir::SocketPath(name);
  if (!path) return Fail(path.error());
  const sockaddr_un addr = Address(*path);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("socket", errno));
  int rc;
  // Connect is tried again only when a signal interrupted it. Any other failure ends the attempt.
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The error is built before close, because close may overwrite errno.
    Error e = SystemError("connect " + *path, errno);
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

Result<Listening> Listen(std::string_view name) {
  auto path = service_dir::SocketPath(name);
  if (!path) return Fail(path.error());
  // The lock is taken before the path is looked at. This is what makes the stale-socket check
  // below sound: while it is held, no other listener of this name can be running.
  auto lock = service_dir::LockService(name, "listener");
  if (!lock) return Fail(lock.error());
  // An empty optional means another holder has the lock, in this process or another.
  if (!*lock) return Fail(fmt::format("service {} is served by another listener", name));
  // With the lock held, a socket at the path is one whose listener has gone.
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path counts as "not a socket" and is
  // left alone.
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(*path + " is not a socket");
    if (::unlink(path->c_str()) != 0) return Fail(SystemError("remove " + *path, errno));
  } else if (errno != ENOENT) {
    return Fail(SystemError(*path, errno));
  }
  const sockaddr_un addr = Address(*path);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("socket", errno));
  // Every local user may ask, as every process may look up a system
  // service; the umask must not decide that.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Error e = SystemError("bind " + *path, errno);
    ::close(fd);
    return Fail(e);
  }
  // bind creates the file with the umask applied, so the mode is set explicitly. If this fails,
  // the bound path is removed so that no socket is left there with nothing listening.
  if (::chmod(path->c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    Error e = SystemError("listen " + *path, errno);
    ::unlink(path->c_str());
    ::close(fd);
    return Fail(e);
  }
  // The lock moves into Listening and stays held for as long as that object lives.
  return Listening{fd, std::move(*path), std::move(**lock)};
}

bool ListeningHere(std::string_view name) {
  auto path = service_dir::SocketPath(name);
  if (!path) return false;
  std::error_code ec;
  // If /proc/self/fd cannot be opened, ec is set and the loop sees no entries, so the answer is
  // false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string fd_text = entry.path().filename().string();
    int fd = -1;
    // Entries whose names do not parse as a descriptor number are skipped.
    if (std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), fd).ec != std::errc()) {
      continue;
    }
    int listening = 0;
    int type = 0;
    socklen_t len = sizeof listening;
    // getsockopt fails for descriptors that are not sockets, so they are skipped. SO_ACCEPTCONN is
    // nonzero only after listen.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) continue;
    sockaddr_un addr{};
    socklen_t addr_len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
        addr.sun_family != AF_UNIX) {
      continue;
    }
    // Both paths end in a NUL within sun_path, so this bounded compare is an exact match.
    if (::strncmp(addr.sun_path, path->c_str(), sizeof addr.sun_path) == 0) return true;
  }
  return false;
}

Result<unsigned> PeerUid(int fd) {
  auto cred = peercred::Get(fd);
  if (!cred) return Fail(cred.error());
  return static_cast<unsigned>(cred->Uid);
}

}  // namespace qirna::xpc::endpoint
