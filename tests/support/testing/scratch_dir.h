// A private directory for one test under /tmp, removed with everything in
// it when the object goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qirna::testing {

class ScratchDir final {
 public:
  // Throws std::runtime_error when no directory can be made.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of `name` in the directory; nothing is made there.
  std::string PathOf(std::string_view name) const;
  // Writes `bytes` to the file `name` in the directory; returns its path.
  std::string Write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

// A scratch directory for a whole run of a test program that has death
// tests of the "threadsafe" style: their child runs the program again and
// ends without returning, so it must not make a directory that nothing
// removes. The first process makes the directory and names it in the
// environment under `variable`; a child finds it there and only uses it.
class RunScratchDir final {
 public:
  explicit RunScratchDir(const char* variable);
  RunScratchDir(const RunScratchDir&) = delete;
  RunScratchDir& operator=(const RunScratchDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::optional<ScratchDir> owned_;
  std::string path_;
};

}  // namespace qirna::testing
