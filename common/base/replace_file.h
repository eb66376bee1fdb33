// Replacing a file whole or not at all: a nearly full disk, a read-only
// directory or an I/O error leave the file that was there exactly as it
// was, and a link put at the path is replaced, never followed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna {

// Writes `content` to a new file of exactly `mode` beside `path` (its name
// `path` and six more characters), checks every write, syncs it and only
// then renames it over `path`, and syncs the directory. On a failure before
// the rename the new file is removed and `path` is untouched; the error
// names the step, e.g. "write PATH: no space left on device". The
// directory must exist.
Result<void> ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace qirna
