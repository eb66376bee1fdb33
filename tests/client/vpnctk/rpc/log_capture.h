// Captures the process-wide logger's records in a memory file for a test.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "common/log/format.h"

namespace qirna::testing {

class LogCapture final {
 public:
  // In the plain form unless `terminal`: then the coloured one.
  explicit LogCapture(bool terminal = false) : fd_(::memfd_create("log", 0)) {
    log::detail::SetOutputForTesting(fd_, fd_, terminal);
  }
  ~LogCapture() {
    log::detail::SetOutputForTesting(STDERR_FILENO, STDERR_FILENO, false);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace qirna::testing
