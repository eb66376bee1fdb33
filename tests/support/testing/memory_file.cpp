/*
 * Makes memfd descriptors for the captures and reads them back with pread from offset 0 upward.
 * The writers' shared file offset is never moved by a read.
 */
#include "tests/support/testing/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace qirna::testing::detail {

int NewMemoryFile(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  return fd;
}

std::string ReadWhole(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace qirna::testing::detail
