// An X server of a test's own (Xvfb), on a display it picks itself, for
// tests that take the display away from a program by killing its server.
#pragma once

#include <sys/types.h>

#include <string>

namespace qirna::testing {

class XServer final {
 public:
  // Starts Xvfb and waits until it accepts connections; Display() is empty
  // when it did not start.
  XServer();
  // Kills the server if it still runs.
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N"
  const std::string& Display() const { return display_; }
  pid_t Pid() const { return pid_; }
  // Kills the server at once (SIGKILL), as a crash or a forced logout does,
  // and reaps it.
  void Kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace qirna::testing
