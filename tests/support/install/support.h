// Small helpers of the installation tests: reading a file back, and running
// code as another user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qirna::testing {

std::string ReadFileText(const std::filesystem::path& path);

struct ChildRun {
  int result = -1;     // what `fn` returned, or -1 when the child failed
  std::string output;  // its standard output
};

// Runs `fn` in a forked child whose effective user is `euid` (the caller
// must be root) and returns its result and standard output.
ChildRun RunAsUser(uid_t euid, const std::function<int()>& fn);

inline constexpr uid_t kNobody = 65534;

}  // namespace qirna::testing
