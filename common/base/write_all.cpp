/*
 * Loops write or send until the view is empty, dropping each written prefix. A signal interruption
 * retries. With wait_when_full, a full descriptor blocks in poll with no timeout. Any other
 * failure returns its errno at once.
 */
#include "common/base/write_all.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qirna {

int WriteAll(int fd, std::string_view data, WriteMode mode) {
  while (!data.empty()) {
    const ssize_t n = mode.no_signal ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                     : ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return kWroteNothing;
    if (errno == EINTR) continue;
    if (mode.wait_when_full && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // If poll fails for another reason, control falls to the return below with poll's errno.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return errno;
  }
  return 0;
}

}  // namespace qirna
