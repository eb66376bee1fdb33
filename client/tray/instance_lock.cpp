// The one-client-per-user lock.
#include "client/tray/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/base/errno_text.h"

namespace qirna::tray {

std::optional<std::string> InstanceLock::DefaultPath() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return std::nullopt;
  return std::string(dir) + "/com.qirna.VPN.lock";
}

Result<std::optional<InstanceLock>> InstanceLock::Take(const std::string& path) {
  // Close-on-exec: a program the client starts must not keep the lock after
  // the client has ended. Non-blocking and no links followed: whatever was
  // put at the path must not hold the open.
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  InstanceLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("stat " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file");
  if (st.st_uid != ::geteuid()) return Fail(path + " belongs to another user");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return Fail("lock " + path + ": " + ErrnoText(errno));
  }
  return std::optional<InstanceLock>(std::move(lock));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qirna::tray
