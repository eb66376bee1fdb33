// Capture of this process's log records for a test, read back whole or as
// one line per record.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qirna::testing {

// Log records go to a memory file while the object lives (or until Stop),
// in the plain form or, with `terminal`, in the terminal form (which shows
// the prefix). One capture at a time: its end sends records back to
// standard error, not to an earlier capture.
class LogCapture final {
 public:
  explicit LogCapture(bool terminal = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // Each record of the plain form from "level=" on, without the time and
  // the trailing space.
  std::vector<std::string> Records() const;
  // Records go back to standard error; everything written.
  std::string Stop();

 private:
  int fd_;
  bool active_ = true;
};

// The record with that level name and message as Records() gives it.
std::string Record(std::string_view level, std::string_view msg);

// Runs `fn` with the records captured; everything it logged.
std::string CaptureLog(const std::function<void()>& fn, bool terminal = false);

}  // namespace qirna::testing
