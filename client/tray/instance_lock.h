// One client per user, as the desktop runs an application once per user:
// an exclusive lock (flock) on a file in the user's runtime directory,
// $XDG_RUNTIME_DIR, which every session of the user shares and nobody else
// can write. The kernel drops the lock when the process ends, however it
// ends, so a client that crashed never blocks the next start.
#pragma once

#include <optional>
#include <string>

#include "common/base/error.h"

namespace qirna::tray {

class InstanceLock final {
 public:
  // "$XDG_RUNTIME_DIR/com.qirna.VPN.lock"; none when XDG_RUNTIME_DIR is not
  // set to an absolute path.
  static std::optional<std::string> DefaultPath();

  // Takes the lock on the file at `path`, made (0600) when missing. None
  // when another process holds it; an error when the file cannot be opened
  // or locked, is not a regular file or belongs to another user (who could
  // otherwise hold it to keep this user's client from starting).
  static Result<std::optional<InstanceLock>> Take(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qirna::tray
