// Test support for the XPC tests: unique service names in a directory of
// service sockets of the test program's own, a second process with its
// output kept, and raw packets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirna::xpctest {

using namespace std::chrono_literals;

// A service name no other test or run uses: "qirna.test.<tag>.<pid>.<n>".
std::string UniqueName(std::string_view tag);

// The command line of xpc_test_peer (`peer`) with `args`, serving in the
// directory of service sockets that this process uses.
std::vector<std::string> PeerCommand(std::string peer, std::vector<std::string> args);

// Whether `done` holds within the time, asked every few milliseconds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

// How often `needle` occurs in `text`.
int Count(std::string_view text, std::string_view needle);

// A scratch file, removed with the object.
class TempFile {
 public:
  TempFile();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  std::string Read() const;

 private:
  std::string path_;
  int fd_ = -1;
};

// A program run with standard output into a file and standard error into a
// pipe; ended with SIGTERM when the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether standard error showed `text` within the time.
  bool WaitStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);
  // Whether standard output held `text` at least `count` times within the time.
  bool WaitStdout(std::string_view text, int count = 1, std::chrono::milliseconds timeout = 10s);
  std::string Stdout() const { return out_.Read(); }
  std::string Stderr();
  // Ends the program (SIGTERM) and waits; its wait status.
  int Stop();
  // Waits for the program to end by itself; its wait status.
  int Wait();
  // Waits at most `timeout` for the program to end by itself: its wait
  // status, or none while it still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  pid_t Pid() const { return pid_; }

 private:
  void Drain(int timeout_ms);
  int Reap(bool terminate);

  TempFile out_;
  int err_fd_ = -1;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A SOCK_SEQPACKET connection to a service in the directory of service
// sockets that this process uses, for speaking the wire format by hand; -1
// when nothing listens.
int ConnectRaw(std::string_view name);
// Sends one packet; false on failure.
bool SendRaw(int fd, std::string_view packet);
// The next packet, or none when nothing came within the time or the peer
// closed.
bool ReceiveRaw(int fd, std::string& packet, std::chrono::milliseconds timeout = 10s);
// Whether a packet is waiting right now.
bool PacketWaiting(int fd);

// The number of threads of a process (its /proc/PID/task entries).
int ThreadCount(pid_t pid);
// The resident memory of a process in KiB (VmRSS); -1 when unknown.
long ResidentKiB(pid_t pid);
// Raises this process's descriptor limit to at least `count`; false when
// the hard limit is lower.
bool RaiseDescriptorLimit(unsigned long count);

}  // namespace qirna::xpctest
