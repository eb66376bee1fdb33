// Helpers of the installation tests.
#include "tests/support/install/support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qirna::testing {

// A file that cannot be opened reads as an empty string.
std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

// The file is unlinked at once: it lives only as this descriptor, which the child inherits.
// Failure aborts the process.
int TempFile() {
  char tmpl[] = "/tmp/inst-capture-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) std::abort();
  ::unlink(tmpl);
  return fd;
}

// Rewinds first, because the child's writes left the shared offset at the end.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

ChildRun RunAsUser(uid_t euid, const std::function<int()>& fn) {
  // Flushing before fork keeps the parent's buffered output from being written a second time by
  // the child.
  std::fflush(stdout);
  const int file = TempFile();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(file, 1);
    // A failed seteuid ends the child with 100, the same as fn returning 100.
    if (::seteuid(euid) != 0) ::_exit(100);
    const int result = fn();
    std::fflush(stdout);
    ::_exit(result);
  }
  ChildRun run;
  int status = 0;
  // A failed fork, a failed wait or a child ended by a signal leaves result at -1.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.result = WEXITSTATUS(status);
  }
  run.output = ReadAll(file);
  ::close(file);
  return run;
}

}  // namespace qirna::testing
