// The directory of service sockets. A service named N is served at DIR/N, a
// SOCK_SEQPACKET UNIX-domain socket that every local user may connect to.
// The system domain's directory is /run/qirna-xpc: a program serves in a
// directory only when it is the program's own user's and nobody else may
// write to it, so that only root serves a system service (the helper's),
// as on the original platform only the system's job manager does, and no
// other user can take its name or stand in for its listener. (Abstract
// socket names, which have no owner, are not used.)
//
// Beside the sockets, hidden lock files ".N.PURPOSE.lock" (0600, flock):
// the listener that serves N holds ".N.listener.lock" for as long as it
// does, so a socket found at DIR/N while that lock is free was left by a
// listener that has gone, and is replaced. A program may hold a lock of its
// own on a name for its whole run (the development helper's is
// ".N.helper.lock"). A lock file goes when its holder lets it go.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"

namespace qirna::xpc::service_dir {

inline constexpr std::string_view kSystemDir = "/run/qirna-xpc";

// The directory in use: kSystemDir unless a test, or a development
// helper's option, moves it.
std::string Dir();
void SetDir(std::string dir);

// DIR/N; an error when the name is not a plain file name that does not
// begin with "." (lock files do), or the path does not fit a socket
// address.
Result<std::string> SocketPath(std::string_view name);

// An exclusive lock on one of the directory's lock files; the file is
// removed and the lock released when the object goes.
class Lock final {
 public:
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  const std::string& Path() const { return path_; }

 private:
  friend Result<std::optional<Lock>> LockService(std::string_view, std::string_view);
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Release();

  int fd_ = -1;
  std::string path_;
};

// Takes the lock PURPOSE on the service `name` without waiting; none when
// another holder has it (in this process or another). Makes the directory
// first when it is missing (0755, this user's). An error when the name is
// invalid, or the directory is not this user's alone: a symbolic link,
// another user's, or writable by group or others (a directory that someone
// else could have planted).
Result<std::optional<Lock>> LockService(std::string_view name, std::string_view purpose);

}  // namespace qirna::xpc::service_dir
