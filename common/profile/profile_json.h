// The profile's JSON file format, without the warnings that Parse adds.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/profile/profile.h"

namespace qirna::profile::detail {

Result<VPNProfile> DecodeJSON(std::string_view json);
std::string EncodeJSON(const VPNProfile& p);

}  // namespace qirna::profile::detail
