// Running other programs: an argument vector handed to posix_spawn, never a
// shell. A program named without "/" is looked up on the executable search
// path. The child's standard streams are either left unconnected (/dev/null)
// or its standard output and error share one pipe, so the collected output
// keeps the order in which the child wrote it.
//
//   auto run = process::CombinedOutput("/sbin/ip", {"route", "add", ...});
//   if (!run.status) log::Error("route error: ", run.status.error());
//
// Errors read as the system reports them elsewhere: "exit status 1",
// "signal: killed", and for a program that could not be started the reason
// ("fork/exec /bin/launchctl: no such file or directory").
//
// A program path or argument holding a NUL byte is refused and nothing runs
// ("fork/exec /sbin/ip: argument 3 "10.9.0.0\x00junk/16" holds a NUL
// byte", arguments counted from 1 after the program): passed on, it would
// be cut at the NUL. The child gets this process's environment, whose
// entries cannot hold one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace qirna::process {

enum class Streams {
  None,    // stdin, stdout and stderr on /dev/null
  Merged,  // stdin on /dev/null, stdout and stderr into one pipe
};

// A started child. Wait() reaps it; a child dropped unwaited is reaped in
// the background, so no zombie stays behind.
class Child final {
 public:
  Child(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }

  // Reads the merged output to its end (Streams::Merged), then waits for the
  // child to end. No error for exit status 0; otherwise "exit status N",
  // "signal: NAME", or "wait: REASON" when the wait itself fails.
  Result<void> Wait();

  // What the child wrote, once Wait() has returned.
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_;
  int output_fd_;  // read end of the merged pipe, or -1
  bool waited_ = false;
  std::string output_;
};

// Starts `program` with `args` (argv[0] is the program as given). The error
// gives the reason the program could not be started.
Result<Child> Start(std::string_view program, const std::vector<std::string>& args,
                    Streams streams = Streams::None);

// Starts the program with unconnected streams and waits for it. Start
// errors and unsuccessful ends come back alike.
Result<void> Run(std::string_view program, const std::vector<std::string>& args);

struct Outcome {
  std::string output;   // stdout and stderr in write order, also on failure
  Result<void> status;  // start error, "exit status N" or "signal: NAME"
};

// Starts the program, collects its merged output and waits for it.
Outcome CombinedOutput(std::string_view program, const std::vector<std::string>& args);

// Starts the program with unconnected streams and returns at once with its
// process id; a background thread reaps it when it ends.
Result<pid_t> StartDetached(std::string_view program, const std::vector<std::string>& args);

// "killed", "terminated", "segmentation fault", ...; "signal N" for a number
// without a name.
std::string SignalName(int signal);

}  // namespace qirna::process
