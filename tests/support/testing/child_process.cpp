// Test bodies in a child process.
#include "tests/support/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qirna::testing {

ChildResult RunInChild(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(p[1], STDOUT_FILENO);
    ::dup2(p[1], STDERR_FILENO);
    body();
    ::_exit(42);
  }
  ::close(p[1]);
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The parent has closed its write end, so read returns 0 once every holder of that end in the
  // child has closed it, which ends the loop.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{p[0], POLLIN, 0};
    // The remaining time is clamped at 0. With a 60 s timeout and a first write after 10 s, the
    // next poll waits about 50 s.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error other than EINTR kills the child, which is still reaped below.
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  // waitpid is retried on EINTR; status holds the raw wait status.
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace qirna::testing
