// Product constants of the client toolkit.
#pragma once

#include <string_view>

namespace qirna::vpnctk {

inline constexpr std::string_view ProductName = "Qirna VPN Client";
inline constexpr std::string_view ProductVersion = "1.0.1";
// The build version sent to the helper in the start exchange.
inline constexpr std::string_view Version = "1.0.6-git+6c1641";
// The helper's bundle identifier, launchd label and service name.
inline constexpr std::string_view HelperBundleId = "com.qirna.VPN.Helper";

}  // namespace qirna::vpnctk
