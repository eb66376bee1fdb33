/*
 * Points the log's output at a memory file for the capture's lifetime and reads that file back,
 * either whole or split into lines. Each line is trimmed to start at its level field, so tests can
 * compare it with what Record builds.
 */
#include "tests/support/testing/log_capture.h"

#include <unistd.h>

#include "common/log/format.h"
#include "tests/support/testing/memory_file.h"

namespace qirna::testing {

LogCapture::LogCapture(bool terminal) : fd_(detail::NewMemoryFile("log")) {
  log::detail::SetOutputForTesting(fd_, fd_, terminal);
}

LogCapture::~LogCapture() {
  Stop();
  ::close(fd_);
}

std::string LogCapture::Text() const {
  return detail::ReadWhole(fd_);
}

std::vector<std::string> LogCapture::Records() const {
  const std::string all = Text();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    // Drops everything up to and including the space before "level=", so "time=... level=info
    // msg=hi " becomes "level=info msg=hi"; a line without that field is kept whole.
    if (auto at = line.find(" level="); at != std::string::npos) line.erase(0, at + 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(std::move(line));
    // Stepping past the newline means a final newline ends the loop rather than adding an empty
    // record.
    start = end + 1;
  }
  return out;
}

std::string LogCapture::Stop() {
  // active_ makes a second Stop, such as the destructor's, only read the text back.
  if (active_) {
    log::detail::SetOutputForTesting(STDERR_FILENO, STDERR_FILENO, false);
    active_ = false;
  }
  return Text();
}

std::string Record(std::string_view level, std::string_view msg) {
  std::string record = "level=";
  record += level;
  record += " msg=";
  // The message is quoted by the log's own rule, so the string matches the record Records returns.
  record += log::detail::QuoteIfNeeded(msg);
  return record;
}

std::string CaptureLog(const std::function<void()>& fn, bool terminal) {
  LogCapture capture(terminal);
  fn();
  return capture.Stop();
}

}  // namespace qirna::testing
