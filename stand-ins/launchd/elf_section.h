// Reads one named section of an ELF file: how the privileged-helper stand-in
// finds the property lists that a helper tool's executable carries.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna::launchd {

// The bytes of section `name` in the 64-bit ELF file at `path`.
Result<std::string> ReadElfSection(const std::string& path, std::string_view name);

}  // namespace qirna::launchd
