// A bounded read of a regular file.
#include "common/base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/base/errno_text.h"
#include "common/base/unique_fd.h"

namespace qirna {
namespace {

Error FileError(std::string_view op, std::string_view path, std::string_view why) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(why);
  return Error(std::move(text));
}

Error TooLarge(std::string_view path, std::size_t max_bytes) {
  return FileError("read", path,
                   "larger than the limit of " + std::to_string(max_bytes) + " bytes");
}

}  // namespace

Result<std::string> ReadRegularFile(std::string_view path, std::size_t max_bytes) {
  const std::string p(path);
  // Looked at before it is opened, so that no device is opened at all (an
  // open can have effects of its own); then checked again on the descriptor,
  // since the name may have been given to something else in between.
  struct stat named {};
  if (::stat(p.c_str(), &named) != 0) return Fail(FileError("open", path, ErrnoText(errno)));
  if (!S_ISREG(named.st_mode)) return Fail(FileError("open", path, "not a regular file"));

  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Fail(FileError("open", path, ErrnoText(errno)));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Fail(FileError("stat", path, ErrnoText(errno)));
  if (!S_ISREG(opened.st_mode)) return Fail(FileError("open", path, "not a regular file"));
  if (static_cast<unsigned long long>(opened.st_size) > max_bytes)
    return Fail(TooLarge(path, max_bytes));

  // The size may change while it is read: read until the end, but never
  // more than the bound allows.
  std::string data;
  data.resize(static_cast<std::size_t>(opened.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // One byte past the bound is enough to know it is too large.
      if (have > max_bytes) return Fail(TooLarge(path, max_bytes));
      data.resize(std::min(max_bytes + 1, have + 65536));
    }
    const ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", path, ErrnoText(errno)));
    }
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) return Fail(TooLarge(path, max_bytes));
  data.resize(have);
  return data;
}

}  // namespace qirna
