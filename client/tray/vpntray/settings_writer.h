// The preferences' settings file is replaced whole or not at all: a nearly
// full disk, a read-only directory or an I/O error leave the file that was
// there exactly as it was.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna::vpntray {

// Makes the directory of `path` (mode 0700) when it is missing, then
// replaces the file whole or not at all with `content`, mode 0600
// (ReplaceFile: every write checked, synced, renamed over `path`, the
// directory synced; the error names the step, e.g. "write PATH: no space
// left on device").
Result<void> ReplaceSettingsFile(const std::string& path, std::string_view content);

}  // namespace qirna::vpntray
