/*
 * Runs a test body in a forked child that has dropped to another user, and lets the parent read
 * the lines the body reports over a pipe. The constructor makes a close-on-exec pipe and forks;
 * the child drops its groups, group id and user id, runs the body with the write end and exits
 * with its result, while the parent keeps only the read end. Next splits what arrives into lines.
 * WaitFor stores the exit status, and the destructor kills and reaps the child only while no
 * status is stored.
 */
#include "tests/support/testing/peer_as.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "common/base/write_all.h"

namespace qirna::testing {

PeerAs::PeerAs(uid_t uid, const std::function<int(int report)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG only covers a parent that dies after the call; if the test died between
    // fork and prctl, the child was already re-parented, so its parent id no longer matches.
    if (::getppid() != parent) ::_exit(124);  // the test has gone already
    ::close(fds[0]);
    // Any failed step, or an effective id that did not change, exits with 126 before the body
    // runs.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::geteuid() != uid) {
      ::_exit(126);
    }
    // Nothing may return into the test program's copy in this process.
    int status = 125;
    try {
      status = body(fds[1]);
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  report_ = fds[0];
}

PeerAs::~PeerAs() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(report_);
}

std::optional<int> PeerAs::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::optional<std::string> PeerAs::Next(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Rounding up keeps a remaining fraction of a millisecond from becoming a zero timeout that
    // would end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{report_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      return std::nullopt;
    }
    char buf[4096];
    const ssize_t n = ::read(report_, buf, sizeof buf);
    // End of file, once every write end is closed, or a read error ends the search; bytes after
    // the last line feed stay in buffered_.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void Report(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  WriteAll(fd, line);
}

void Hold() {
  for (;;) ::pause();
}

}  // namespace qirna::testing
