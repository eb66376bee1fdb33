// Product constants of the client toolkit, and its agent-event channel.
#pragma once

#include <memory>
#include <string_view>

#include "client/vpnctk/version.h"
#include "common/base/channel.h"

namespace qirna::common {
struct AgentEvent;
}  // namespace qirna::common

namespace qirna::vpnctk {

inline constexpr std::string_view ProductName = "Qirna VPN Client";
// The project's version, set once in the top CMakeLists.txt.
inline constexpr std::string_view ProductVersion = QIRNA_PRODUCT_VERSION;
// The build version sent to the helper in the start exchange.
inline constexpr std::string_view Version = "1.0.6-git+6c1641";
// The helper's bundle identifier, launchd label and service name.
inline constexpr std::string_view HelperBundleId = "com.qirna.VPN.Helper";

// The agent-event channel: a synchronous hand-off (capacity 0), made at
// start-up. Nothing sends on it or receives from it yet.
extern Channel<std::shared_ptr<common::AgentEvent>> AgentChan;

}  // namespace qirna::vpnctk
