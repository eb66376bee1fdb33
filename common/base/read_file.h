// Reading a whole file that comes from outside the program (a file the user
// chose, a settings file) without letting it hold or swell the process:
// only a regular file is read, it is opened without blocking (a FIFO put in
// its place cannot hold the caller in open()), and one larger than a bound
// is refused before anything is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna {

// The whole content of the regular file at `path` (symbolic links are
// followed), at most `max_bytes` of it. Errors read as the system's file
// errors do: "open PATH: no such file or directory", "open PATH: not a
// regular file", "read PATH: larger than the limit of N bytes".
Result<std::string> ReadRegularFile(std::string_view path, std::size_t max_bytes);

}  // namespace qirna
