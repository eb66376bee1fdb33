/*
 * Redirects a descriptor into a memory file with dup2 and keeps a duplicate of the original so
 * Stop can restore it. All stdio streams are flushed first, so earlier output stays out of the
 * capture.
 */
#include "tests/support/testing/output_capture.h"

#include <cstdio>

#include "tests/support/testing/memory_file.h"

namespace qirna::testing {

OutputCapture::OutputCapture(int fd) : fd_(fd), file_(detail::NewMemoryFile("output")) {
  std::fflush(nullptr);
  saved_ = ::dup(fd_);
  ::dup2(file_, fd_);
}

OutputCapture::~OutputCapture() {
  Stop();
  ::close(file_);
}

std::string OutputCapture::Text() const {
  return detail::ReadWhole(file_);
}

std::string OutputCapture::Stop() {
  if (saved_ >= 0) {
    // Flushing before the restore keeps output buffered during the capture in the capture.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    // -1 marks the descriptor as restored, so the destructor's Stop only reads the text.
    saved_ = -1;
  }
  return Text();
}

std::string CaptureStdout(const std::function<void()>& fn) {
  OutputCapture capture(STDOUT_FILENO);
  fn();
  return capture.Stop();
}

}  // namespace qirna::testing
