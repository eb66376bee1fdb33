// Test support for the XPC tests: processes and raw sockets.
#include "tests/support/xpc/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "stand-ins/xpc/service_dir.h"

namespace qirna::xpctest {

std::string UniqueName(std::string_view tag) {
  // The pid separates processes and the atomic counter separates calls within one: tag "echo" in
  // process 4242 gives qirna.test.echo.4242.0, then .4242.1.
  static std::atomic<int> counter{0};
  return fmt::format("qirna.test.{}.{}.{}", tag, ::getpid(), counter++);
}

std::vector<std::string> PeerCommand(std::string peer, std::vector<std::string> args) {
  // The peer is handed the directory this process uses now, so it serves where this process
  // connects.
  std::vector<std::string> argv{std::move(peer), "--service-dir", xpc::service_dir::Dir()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int Count(std::string_view text, std::string_view needle) {
  int n = 0;
  // Searching again from the end of each match counts only non-overlapping occurrences: "aa" in
  // "aaaa" counts 2.
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TempFile::TempFile() {
  char path[] = "/tmp/xpc-test-XXXXXX";
  fd_ = ::mkstemp(path);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = path;
}

TempFile::~TempFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

// pread reads at an explicit offset and leaves the file offset alone, which the child's standard
// output shares; reading stops at the current end.
std::string TempFile::Read() const {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

Child::Child(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output shares out_'s open file, so Stdout() sees what it wrote; the dup2
  // copies lose close-on-exec while the pipe's own ends keep it.
  posix_spawn_file_actions_adddup2(&actions, out_.Fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  err_fd_ = pipe_fds[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed: " + argv[0]);
  }
}

Child::~Child() {
  Stop();
  ::close(err_fd_);
}

void Child::Drain(int timeout_ms) {
  pollfd p{err_fd_, POLLIN, 0};
  // At most one read of 4096 bytes per call; a timeout or error adds nothing.
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = ::read(err_fd_, buf, sizeof buf);
  if (n > 0) err_.append(buf, static_cast<std::size_t>(n));
}

bool Child::WaitStderr(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each pass waits at most 50 ms in Drain, so the deadline is checked at least that often.
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Drain(50);
  }
  return true;
}

bool Child::WaitStdout(std::string_view text, int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A file gives poll nothing to wait on, so standard output is read again whole every 10 ms.
  while (Count(Stdout(), text) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Child::Stderr() {
  Drain(0);
  return err_;
}

int Child::Stop() {
  return Reap(true);
}

int Child::Wait() {
  return Reap(false);
}

std::optional<int> Child::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Once reaped, pid_ is -1, so a later call returns the saved status at once.
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      // Whatever it still wrote.
      for (std::size_t before = err_.size() + 1; err_.size() != before;) {
        before = err_.size();
        Drain(0);
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Drain(10);
  }
  return status_;
}

int Child::Reap(bool terminate) {
  if (pid_ > 0) {
    // SIGTERM only asks; the blocking waitpid then waits as long as the program takes to exit.
    if (terminate) ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    // Whatever it still wrote.
    for (int i = 0; i < 100; ++i) {
      std::size_t before = err_.size();
      Drain(0);
      if (err_.size() == before) break;
    }
  }
  return status_;
}

int ConnectRaw(std::string_view name) {
  const auto path = xpc::service_dir::SocketPath(name);
  if (!path) return -1;
  // SOCK_SEQPACKET keeps message boundaries, so each send is one packet and each recv returns one.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path->copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendRaw(int fd, std::string_view packet) {
  // A short count counts as failure; MSG_NOSIGNAL turns a closed peer into an error instead of
  // SIGPIPE.
  return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(packet.size());
}

bool ReceiveRaw(int fd, std::string& packet, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  // Packets up to 128 KiB arrive whole; for a seqpacket socket, the rest of a longer one is
  // discarded.
  std::string buf(128 * 1024, '\0');
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return false;
  packet = buf.substr(0, static_cast<std::size_t>(n));
  return true;
}

bool PacketWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int ThreadCount(pid_t pid) {
  const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tasks)) ++n;
  return n;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    // strtol skips the spaces after "VmRSS:" and stops at the unit, so "VmRSS:   2048 kB" gives
    // 2048.
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

bool RaiseDescriptorLimit(unsigned long count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Only the soft limit is raised, up to the hard one: with soft 1024 and hard 4096, a count of
  // 2000 sets soft to 2000, while 8192 returns false.
  if (limit.rlim_cur >= count) return true;
  if (limit.rlim_max < count) return false;
  limit.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace qirna::xpctest
