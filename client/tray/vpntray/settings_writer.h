// The preferences' settings file is replaced whole or not at all: a nearly
// full disk, a read-only directory or an I/O error leave the file that was
// there exactly as it was.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna::vpntray {

// Writes `content` to a new file of mode 0600 in the directory of `path`
// (made, mode 0700, when missing), checks every write, syncs it and only
// then renames it over `path`, and syncs the directory. On a failure before
// the rename the new file is removed and `path` is untouched; the error
// names the step, e.g. "write PATH: no space left on device".
Result<void> ReplaceSettingsFile(const std::string& path, std::string_view content);

}  // namespace qirna::vpntray
