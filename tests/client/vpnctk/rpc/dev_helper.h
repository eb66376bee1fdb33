// The development helper as the tests of its management server run it: the
// real executable on a temporary socket path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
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

#include "client/vpnctk/rpc/client.h"
#include "tests/support/testing/raw_connection.h"
#include "tests/support/testing/scratch_dir.h"

extern char** environ;

namespace qirna::rpc::devhelper_testing {

using testing::RawConnection;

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
        // Its service socket in a directory of the test's, which the helper
        // makes its own: nothing of the test is left in /run.
        "--service-dir",
        dir_ + "/services",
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

}  // namespace qirna::rpc::devhelper_testing
