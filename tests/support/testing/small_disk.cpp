/*
 * Mounts a tmpfs with the given options over a directory, making the directory first if needed,
 * and detaches the mount on destruction only when it took. Failures are kept as text in error_
 * rather than thrown. FillLeaving writes 4096-byte blocks to one file until a write fails, then
 * truncates that file by the requested amount so that much space is free again. RemountReadOnly
 * and Names act on the same mount point.
 */
#include "tests/support/testing/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qirna::testing {

SmallDisk::SmallDisk(std::string path, const std::string& options) : path_(std::move(path)) {
  std::error_code ignored;
  std::filesystem::create_directories(path_, ignored);
  mounted_ = ::mount("qirna-test-small", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) error_ = "mount tmpfs " + options + " on " + path_ + ": " + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool SmallDisk::FillLeaving(std::size_t free_bytes) {
  const std::string filler = path_ + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = "open " + filler + ": " + std::strerror(errno);
    return false;
  }
  const std::string block(4096, 'f');
  off_t size = 0;
  // On an empty 64 KiB tmpfs with free_bytes 8192, sixteen blocks fit and the seventeenth write
  // fails, so size is 65536 and the file is cut to 57344.
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
  bool ok = size >= static_cast<off_t>(free_bytes) &&
            ::ftruncate(fd, size - static_cast<off_t>(free_bytes)) == 0;
  if (!ok) error_ = "cannot leave " + std::to_string(free_bytes) + " bytes free in " + path_;
  ::close(fd);
  return ok;
}

bool SmallDisk::RemountReadOnly() {
  if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
  error_ = "remount " + path_ + " read-only: " + std::strerror(errno);
  return false;
}

std::vector<std::string> SmallDisk::Names() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qirna::testing
