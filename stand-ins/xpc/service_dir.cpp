// The directory of service sockets: where a name's socket is, the checks
// before serving there, and the names' lock files.
#include "stand-ins/xpc/service_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/base/errno_text.h"

namespace qirna::xpc::service_dir {
namespace {

std::mutex g_mu;
std::string g_dir{kSystemDir};

// A lock file replaced again and again while it is being taken: only the
// directory's owner can do that, and one who does is not waited for.
constexpr int kLockAttempts = 100;

Error SystemError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, ErrnoText(err)));
}

// Makes `dir` when it is missing and checks that it is this user's alone.
Result<void> Prepare(const std::string& dir) {
  const std::string what = "service directory " + dir;
  const bool made = ::mkdir(dir.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return Fail(SystemError(what, errno));
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat link {};
    if (err != ENOTDIR && err != ELOOP) return Fail(SystemError(what, err));
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return Fail(what + " is a symbolic link");
    }
    return Fail(what + " is not a directory");
  }
  struct stat st {};
  // The umask may have taken bits from a directory made here: every user
  // must reach the sockets in it.
  int err = made && ::fchmod(fd, 0755) != 0 ? errno : 0;
  if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
  ::close(fd);
  if (err != 0) return Fail(SystemError(what, err));
  const uid_t me = ::geteuid();
  if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(fmt::format(
        "{} is not this user's alone (owner {}, mode {:04o}): user {} serves only in a directory "
        "of its own that nobody else may write to",
        what, st.st_uid, st.st_mode & 07777, me));
  }
  return {};
}

}  // namespace

std::string Dir() {
  std::lock_guard lock(g_mu);
  return g_dir;
}

void SetDir(std::string dir) {
  std::lock_guard lock(g_mu);
  g_dir = std::move(dir);
}

Result<std::string> SocketPath(std::string_view name) {
  if (name.empty() || name.starts_with('.') ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail("invalid service name");
  }
  std::string path = Dir();
  path += '/';
  path += name;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return Fail("service name too long");
  return path;
}

Lock::Lock(Lock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Lock::~Lock() {
  Release();
}

// Removed while still held: whoever opened the file meanwhile finds, once
// it has the lock, that the path no longer leads to it, and starts again.
void Lock::Release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

Result<std::optional<Lock>> LockService(std::string_view name, std::string_view purpose) {
  auto socket = SocketPath(name);
  if (!socket) return Fail(socket.error());
  const std::string dir = Dir();
  if (auto ready = Prepare(dir); !ready) return Fail(ready.error());
  const std::string path = fmt::format("{}/.{}.{}.lock", dir, name, purpose);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(SystemError("lock " + path, errno));
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
      ::close(fd);
      return Fail("lock " + path + " is not a file of this user");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EINTR) continue;
      if (err == EWOULDBLOCK) return std::optional<Lock>();
      return Fail(SystemError("lock " + path, err));
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      return std::optional<Lock>(Lock(fd, path));
    }
    ::close(fd);  // the previous holder removed it: take the file there now
  }
  return Fail("lock " + path + " keeps being replaced");
}

}  // namespace qirna::xpc::service_dir
