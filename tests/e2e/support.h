// What the end-to-end cases share: child processes (the client, the
// development helper, the tools a person would use), the client's log
// records read back from its standard error, the helper's recorded
// requests, keystrokes under Xvfb, and profile files made with the openssl
// tool at run time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qirna::e2e {

using Clock = std::chrono::steady_clock;

// Looks at `condition` every 20 ms until it holds or `timeout` has passed;
// returns its last answer.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// True inside tests/e2e/isolated: /run and /var/lib/qirna-vpn are the
// private file systems it mounts. The cases bind the fixed socket path,
// empty the job registry and mount over /usr/bin, which they may do only
// there.
bool Isolated();

// A program run to its end, its standard output and error together.
struct Output {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string text;
};
Output Run(const std::vector<std::string>& argv);

// A child process with its standard output and error in files. The
// destructor kills and reaps it when it still runs.
class Child {
 public:
  struct Spec {
    std::vector<std::string> argv;
    // Set on top of this process's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Left out of it.
    std::vector<std::string> unset;
    std::string stdout_path;
    std::string stderr_path;
    // Runs as this user and its group instead of ours.
    std::optional<uid_t> uid;
  };

  explicit Child(const Spec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  Clock::time_point StartedAt() const { return started_; }
  // When the end was seen; StartedAt() while it runs.
  Clock::time_point EndedAt() const { return ended_; }
  bool Running();
  // The wait status once it has ended; none while it still runs after
  // `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  void Signal(int signal);

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  Clock::time_point started_;
  Clock::time_point ended_;
};

// "exit status N", "signal: NAME", for messages.
std::string DescribeStatus(int wait_status);

// One log record of the client: the fields of its plain line.
struct Record {
  std::string level;
  std::string msg;
  std::string file;  // fatal and panic records only
};
// The records of a plain log text; lines that are not records (the native
// libraries print on standard output, but a crash message may come) are
// skipped.
std::vector<Record> ParseRecords(std::string_view text);

// The development helper, run as root unless a user is given.
class Helper {
 public:
  // `dir` holds its log, its request record and its own job registry (so
  // that the registry the client installs into starts empty).
  Helper(const std::string& program, const std::string& dir, std::vector<std::string> args,
         std::optional<uid_t> uid = std::nullopt);

  // Waits until it serves its XPC service and management socket.
  bool WaitServing(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every request line received so far, parsed.
  std::vector<nlohmann::json> Requests() const;
  // Their methods, without the long polls that repeat on their own.
  std::vector<std::string> Calls() const;
  // The first and the last request of the method; null when there was none.
  nlohmann::json Request(std::string_view method) const;
  nlohmann::json LastRequest(std::string_view method) const;
  // Closes the client's management connection, as a helper going away does.
  void CloseConnections();
  std::string Log() const { return ReadFile(log_); }
  Child& Process() { return *child_; }

 private:
  std::string log_;
  std::string requests_;
  std::unique_ptr<Child> child_;
};

// One run of a client executable with the given home directory.
class Client {
 public:
  // `env` is set on top of HOME and XDG_CONFIG_HOME; `unset` is left out.
  Client(const std::string& program, const std::string& home, const std::string& logs,
         std::vector<std::pair<std::string, std::string>> env = {},
         std::vector<std::string> unset = {});

  std::vector<Record> Records() const { return ParseRecords(Stderr()); }
  std::string Stderr() const { return ReadFile(stderr_); }
  std::string Stdout() const { return ReadFile(stdout_); }
  // The messages in order.
  std::vector<std::string> Messages() const;
  bool HasMessage(std::string_view msg) const;
  // The first record with the message; none when there is none.
  std::optional<Record> Find(std::string_view msg) const;
  // Waits until a record with the message has been written.
  bool WaitForMessage(std::string_view msg,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Child& Process() { return *child_; }

 private:
  std::string stdout_;
  std::string stderr_;
  std::unique_ptr<Child> child_;
};

// A person at the X display: windows of a process, keystrokes.
namespace person {

// The visible top-level windows of the process, by X window id.
std::vector<std::string> VisibleWindows(pid_t pid);
// Waits for a visible window of `pid` other than `previous` while
// `previous` is no longer shown, and gives it the keyboard. Returns its id,
// or empty when none came.
std::string FocusNextWindow(pid_t pid, const std::string& previous,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The window's title.
std::string WindowName(const std::string& window);
// Gives the window the keyboard again.
void Focus(const std::string& window);
void Type(const std::string& text);
void Key(const std::string& key);

}  // namespace person

// A configuration profile file: a fresh CA and a client identity "CN=<cn>"
// sealed in a PKCS#12 archive under `identity_password`, all made with the
// openssl tool. `fields` overrides the other keys (all nine are written).
struct ProfileSpec {
  std::string cn = "e2e-client";
  std::string identity_password;
  nlohmann::ordered_json fields;
};
std::string MakeProfile(const std::string& dir, const std::string& name, const ProfileSpec& spec);

}  // namespace qirna::e2e
