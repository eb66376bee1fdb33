// An Xvfb of the test's own.
#include "tests/support/testing/x_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qirna::testing {

XServer::XServer() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 3 is a dup2 copy of the write end, and the copy loses close-on-exec, so
  // Xvfb keeps it for -displayfd 3 while p[1] itself closes on exec.
  posix_spawn_file_actions_adddup2(&actions, p[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // -displayfd: the server picks a free display and writes its number once
  // it accepts connections.
  char xvfb[] = "Xvfb", displayfd[] = "-displayfd", three[] = "3", screen[] = "-screen",
       zero[] = "0", size[] = "640x480x24", nolisten[] = "-nolisten", tcp[] = "tcp";
  char* argv[] = {xvfb, displayfd, three, screen, zero, size, nolisten, tcp, nullptr};
  const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  if (spawned != 0) {
    // A pid_ of -1 makes Kill do nothing.
    pid_ = -1;
    ::close(p[0]);
    return;
  }
  std::string number;
  char buf[32];
  // Reads until a line feed or end of file; end of file comes when Xvfb exits without writing,
  // because the parent's write end is already closed.
  for (;;) {
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(p[0]);
  // An empty or unterminated reply leaves display_ empty; "99\n" gives ":99".
  if (const auto nl = number.find('\n'); nl != std::string::npos && nl > 0)
    display_ = ":" + number.substr(0, nl);
}

XServer::~XServer() {
  Kill();
}

void XServer::Kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // waitpid is retried only on EINTR, so the killed server is reaped before pid_ is cleared.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace qirna::testing
