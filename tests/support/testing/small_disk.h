// A small tmpfs mounted over a directory for one test, to meet a full disk
// or a read-only one for real. Mounting needs root, and a mount namespace
// of the test's own so that nothing outside sees it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qirna::testing {

class SmallDisk final {
 public:
  // Mounts a tmpfs with `options` ("size=64k,mode=0700") on `path`, which
  // is made when missing; mounted() says whether it worked.
  SmallDisk(std::string path, const std::string& options);
  // Takes it away again (lazily, should something still use it).
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed.
  const std::string& error() const { return error_; }

  // Fills it with a file named "filler" until only `free_bytes` (whole
  // pages) stay free; false, with error(), when it cannot.
  bool FillLeaving(std::size_t free_bytes);
  bool RemountReadOnly();
  // The names of what is in it, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace qirna::testing
