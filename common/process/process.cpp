// The process runner: program lookup, posix_spawn with the chosen standard
// streams, output collection, the wait and its error texts.
#include "common/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/base/errno_text.h"
#include "common/base/escape.h"
#include "common/base/input_text.h"

extern char** environ;

namespace qirna::process {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to execute: the program itself when it names a path, else the
// first executable file of that name on PATH (an empty entry is ".").
Result<std::string> LookPath(std::string_view program) {
  if (program.empty()) return Fail("exec: no command");
  if (program.find('/') != std::string_view::npos) return std::string(program);
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/bin:/usr/bin";
  while (true) {
    const auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? "." : std::string(dir);
    candidate += '/';
    candidate += program;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail("exec: \"" + std::string(program) + "\": executable file not found in $PATH");
}

// The text as an error quotes it: cut, between quotes, a NUL as "\x00".
std::string Quoted(std::string_view text) {
  return escape::Quoted(CutInput(text), escape::kPrintable);
}

// Waits for `pid` in a background thread that nobody joins.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until the process ends.
  }
}

class SpawnSetup final {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The child starts with no blocked signals and default handlers, whatever
    // the calling thread has set up for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return "signal " + std::to_string(signal);
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      waited_(std::exchange(other.waited_, true)),
      output_(std::move(other.output_)) {}

Child::~Child() {
  if (output_fd_ >= 0) ::close(output_fd_);
  if (!waited_ && pid_ > 0) ReapInBackground(pid_);
}

Result<void> Child::Wait() {
  if (waited_) return Fail("wait: process already waited for");
  waited_ = true;
  if (output_fd_ >= 0) {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(output_fd_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(output_fd_);
    output_fd_ = -1;
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return Fail("wait: " + ErrnoText(errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail("signal: " + SignalName(WTERMSIG(status)));
  return Fail("wait: unexpected status " + std::to_string(status));
}

Result<Child> Start(std::string_view program, const std::vector<std::string>& args,
                    Streams streams) {
  // The system takes C strings, which end at the first NUL: a text holding
  // one would reach the program cut short and mean something else
  // ("10.9.0.0\0junk/16" would be the host 10.9.0.0). Refused before the
  // lookup, which would cut it too.
  if (program.find('\0') != std::string_view::npos)
    return Fail("exec: program path " + Quoted(program) + " holds a NUL byte");
  auto path = LookPath(program);
  if (!path) return Fail(path.error());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return Fail("fork/exec " + *path + ": argument " + std::to_string(i + 1) + " " +
                  Quoted(args[i]) + " holds a NUL byte");
    }
  }

  std::string argv0(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (streams == Streams::Merged) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
    // One pipe behind both descriptors keeps the child's write order.
    posix_spawn_file_actions_adddup2(&setup.actions_, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions_, pipe_fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions_, 2, "/dev/null", O_WRONLY, 0);
  }

  pid_t pid = -1;
  const int err =
      ::posix_spawn(&pid, path->c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (err != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return Fail("fork/exec " + *path + ": " + ErrnoText(err));
  }
  return Child(pid, pipe_fds[0]);
}

Result<void> Run(std::string_view program, const std::vector<std::string>& args) {
  auto child = Start(program, args, Streams::None);
  if (!child) return Fail(child.error());
  return child->Wait();
}

Outcome CombinedOutput(std::string_view program, const std::vector<std::string>& args) {
  auto child = Start(program, args, Streams::Merged);
  if (!child) return Outcome{{}, Fail(child.error())};
  auto status = child->Wait();
  return Outcome{child->Output(), std::move(status)};
}

Result<pid_t> StartDetached(std::string_view program, const std::vector<std::string>& args) {
  auto child = Start(program, args, Streams::None);
  if (!child) return Fail(child.error());
  // Dropping the child unwaited hands it to a background reaper.
  return child->Pid();
}

}  // namespace qirna::process
