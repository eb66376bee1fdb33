// The bounded read of the preferences' settings file: opened without
// blocking (a FIFO at the path cannot hold the client), a regular file
// only, refused past a size bound before it is read.
#pragma once

#include <cstddef>
#include <string>

#include "common/base/error.h"

namespace qirna::vpntray {

// The largest byte value the preferences hand back at the first read is
// 131,072 bytes. In the file it is "@ByteArray(...)" with each byte taking
// at most four ("\xNN"), so 524,288 bytes; the rest of the bound leaves
// 64 KiB for "ProductVersion" and whatever else the file holds.
inline constexpr std::size_t kMaxSettingsFileBytes = 4 * 131072 + 65536;  // 589,824

// The file's bytes: empty when there is no file (nothing at the path, or a
// symbolic link to nothing). An error when it is not a regular file, is
// larger than kMaxSettingsFileBytes or cannot be read.
Result<std::string> ReadSettingsFile(const std::string& path);

}  // namespace qirna::vpntray
