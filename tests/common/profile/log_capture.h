// Captures the log records written while it lives, as "level=... msg=..."
// lines without the time, in the logger's plain form.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log/format.h"
#include "common/log/log.h"

namespace qirna::testing {

class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log-capture", 0)) {
    log::detail::SetOutputForTesting(fd_, fd_, false);
  }
  ~LogCapture() {
    log::detail::SetOutputForTesting(2, 2, false);
    close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each record from " level=" on, the trailing space removed.
  std::vector<std::string> Records() const {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, n);
      off += n;
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (auto at = line.find(" level="); at != std::string::npos) line.erase(0, at + 1);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
      start = end + 1;
    }
    return out;
  }

 private:
  int fd_;
};

// The expected line of a record with that level name and message.
inline std::string Record(const std::string& level, const std::string& msg) {
  return "level=" + level + " msg=" + log::detail::QuoteIfNeeded(msg);
}

}  // namespace qirna::testing
