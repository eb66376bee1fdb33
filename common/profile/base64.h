// Base64 with the standard alphabet and "=" padding. The decoder skips line
// ends and reports the position of the first byte it cannot accept.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna::profile::base64 {

// Padded, no line breaks.
std::string Encode(std::string_view data);

// Carriage returns and line feeds anywhere are skipped; anything else outside
// the alphabet, missing or misplaced padding, or anything after the padding
// fails with "illegal base64 data at input byte N" (N zero-based).
Result<std::string> Decode(std::string_view text);

}  // namespace qirna::profile::base64
