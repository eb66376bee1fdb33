// The memory file the captures write into (for this library's own use).
#pragma once

#include <string>

namespace qirna::testing::detail {

// A new, empty memory file; throws std::runtime_error when none can be made.
int NewMemoryFile(const char* name);
// Everything in the file, whatever its offset.
std::string ReadWhole(int fd);

}  // namespace qirna::testing::detail
