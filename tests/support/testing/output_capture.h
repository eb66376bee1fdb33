// Capture of what this process writes to standard output or standard error,
// for code that writes there rather than logging.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

namespace qirna::testing {

// What is written to descriptor `fd` goes to a memory file while the object
// lives (or until Stop); stdio's buffers are flushed at both ends.
class OutputCapture final {
 public:
  explicit OutputCapture(int fd = STDOUT_FILENO);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // The descriptor goes back to where it went before; everything written.
  std::string Stop();

 private:
  int fd_;
  int file_;
  int saved_;
};

// Runs `fn` with standard output captured; everything it wrote there.
std::string CaptureStdout(const std::function<void()>& fn);

}  // namespace qirna::testing
