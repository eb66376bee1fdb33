// A piece of a test run in a child process of its own, for behaviour that
// ends a process (an exit status, a signal, an exit handler): the child's
// standard output and error are read back, and how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qirna::testing {

struct ChildResult {
  std::string output;  // standard output and error, interleaved as written
  int status = -1;     // the wait status
};

// Forks, runs `body` in the child and ends the child with status 42 if the
// body returns. A child still running after `timeout` is killed (SIGKILL).
// Call it while the test has no other threads: only the calling one goes
// on in the child.
ChildResult RunInChild(const std::function<void()>& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace qirna::testing
