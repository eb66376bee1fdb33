// Small helpers of the installation tests: a scratch directory, capture of
// standard output and of log records, and running code as another user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qirna::testing {

// A directory under /tmp, removed with everything in it at the end.
class ScratchDir final {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFileText(const std::filesystem::path& path);

// Runs `fn` with standard output going to a file and returns what it wrote.
std::string CaptureStdout(const std::function<void()>& fn);

// Runs `fn` with log records going to a file and returns what was written,
// in the plain or the terminal form (only the latter shows the prefix).
std::string CaptureLog(const std::function<void()>& fn, bool terminal = false);

struct ChildRun {
  int result = -1;     // what `fn` returned, or -1 when the child failed
  std::string output;  // its standard output
};

// Runs `fn` in a forked child whose effective user is `euid` (the caller
// must be root) and returns its result and standard output.
ChildRun RunAsUser(uid_t euid, const std::function<int()>& fn);

inline constexpr uid_t kNobody = 65534;

}  // namespace qirna::testing
