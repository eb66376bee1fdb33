// The development helper as the tests of its management server run it: the
// real executable on a temporary socket path, and a management connection
// spoken by hand.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/write_all.h"
#include "tests/support/testing/scratch_dir.h"

extern char** environ;

namespace qirna::rpc::devhelper_testing {

using namespace std::chrono_literals;

// One development helper process on a temporary socket path and its own
// service name, with the password "pw". Its directory is open to other
// users, so that a peer of another user reaches the socket.
class DevHelper {
 public:
  // Where the helper's standard error goes: a pipe, or a pseudo-terminal in
  // raw mode (its bytes as the helper wrote them).
  enum class Stderr { kPipe, kTerminal };

  explicit DevHelper(std::vector<std::string> extra, Stderr stderr_to = Stderr::kPipe) {
    static int n = 0;
    ::chmod(dir_.c_str(), 0755);
    std::vector<std::string> args = {
        QIRNA_DEV_HELPER,
        "--service",
        "com.qirna.test.rpc." + std::to_string(::getpid()) + "." + std::to_string(n++),
        "--socket",
        Socket(),
        "--password",
        "pw",
        "--record",
        dir_ + "/requests",
        "--connect-delay-ms",
        "20",
        "--launchd-registry",
        dir_ + "/launchd"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int read_end = -1;
    int write_end = -1;
    if (stderr_to == Stderr::kTerminal) {
      read_end = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (read_end < 0 || ::grantpt(read_end) != 0 || ::unlockpt(read_end) != 0) {
        throw std::runtime_error("posix_openpt");
      }
      write_end = ::open(::ptsname(read_end), O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios raw{};
      if (write_end < 0 || ::tcgetattr(write_end, &raw) != 0) throw std::runtime_error("pty");
      ::cfmakeraw(&raw);
      ::tcsetattr(write_end, TCSANOW, &raw);
    } else {
      int err[2];
      if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      read_end = err[0];
      write_end = err[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end, STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    // A terminal's reader sees no end while a writer is open: ours goes once
    // the helper has ended (below).
    if (stderr_to == Stderr::kPipe) {
      ::close(write_end);
    } else {
      terminal_writer_ = write_end;
    }
    // The helper's records, kept for failure messages; it is ready once it
    // says it serves.
    drain_ = std::thread([this, fd = read_end] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s,
                 [&] { return ended_ || output_.find("serving ") != std::string::npos; });
  }

  ~DevHelper() {
    if (!status_) ::kill(pid_, SIGTERM);
    Wait();
    if (terminal_writer_ >= 0) ::close(terminal_writer_);
    drain_.join();
  }

  DevHelper(const DevHelper&) = delete;
  DevHelper& operator=(const DevHelper&) = delete;

  // Waits for the helper to end; its wait status.
  int Wait() {
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return *status_;
  }

  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }
  std::string Socket() const { return dir_ + "/mgmt.sock"; }
  Endpoint At() const { return Endpoint{Socket(), 5s}; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The methods of the requests it received, in order.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/requests");
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line)["method"].get<std::string>());
    }
    return out;
  }
  std::string FirstRequest() const {
    std::ifstream in(dir_ + "/requests");
    std::string line;
    std::getline(in, line);
    return line;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Whether its records show `text` within the time.
  bool WaitOutput(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
  }

 private:
  const testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.Path();
  pid_t pid_ = -1;
  std::optional<int> status_;
  int terminal_writer_ = -1;
  std::thread drain_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool ended_ = false;
};

// A management connection spoken by hand, one line at a time.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect " + path);
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(std::string_view text) { return qirna::WriteAll(fd_, text, {.no_signal = true}) == 0; }

  // The next line without its line feed; none when the helper closed the
  // connection or sent nothing within the time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether the helper closes the connection within the time.
  bool ClosedByPeer(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

  // Authenticates with "pw": whether the helper said yes.
  bool Authenticate() {
    if (!Send(R"({"method":"VPNAuth.Auth","params":[{"password":"pw"}],"id":100})"
              "\n")) {
      return false;
    }
    auto line = ReadLine();
    return line &&
           nlohmann::json::parse(*line) ==
               nlohmann::json::parse(R"({"id":100,"result":{"success":true},"error":null})");
  }

 private:
  int fd_;
  std::string buffered_;
};

}  // namespace qirna::rpc::devhelper_testing
