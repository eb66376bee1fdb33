// The whole-or-nothing replacement of a file.
#include "common/base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/base/errno_text.h"
#include "common/base/unique_fd.h"
#include "common/base/write_all.h"

namespace qirna {
namespace {

std::unexpected<Error> Failed(std::string_view step, std::string_view path, int err) {
  std::string text(step);
  text.append(" ").append(path).append(": ");
  text += err == kWroteNothing ? "nothing was written" : ErrnoText(err);
  return Fail(std::move(text));
}

// The new file until it has taken the path's place: closed and removed
// when the replacement fails on the way.
class TemporaryFile final {
 public:
  explicit TemporaryFile(std::string name) : name_(std::move(name)) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates it from its name's template (ending in XXXXXX).
  bool Create() {
    fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
    if (fd_ < 0) name_.clear();
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // The descriptor's close and its error (a delayed write error shows here
  // on some file systems).
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  // Renamed: nothing to remove any more.
  void Keep() { name_.clear(); }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace

Result<void> ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);

  TemporaryFile file(path + ".XXXXXX");
  if (!file.Create()) return Failed("create", path + ".XXXXXX", errno);
  // mkostemp's mode is 0600 less the umask; the file must be exactly `mode`.
  if (::fchmod(file.fd(), mode) != 0) return Failed("chmod", file.name(), errno);
  if (const int err = WriteAll(file.fd(), content); err != 0) return Failed("write", path, err);
  if (::fsync(file.fd()) != 0) return Failed("sync", path, errno);
  if (const int err = file.Close(); err != 0) return Failed("close", path, err);
  if (::rename(file.name().c_str(), path.c_str()) != 0) return Failed("rename to", path, errno);
  file.Keep();

  // The rename itself is made durable by syncing the directory; a file
  // system that cannot sync a directory says EINVAL.
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return Failed("open", dir, errno);
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) return Failed("sync", dir, errno);
  return {};
}

}  // namespace qirna
