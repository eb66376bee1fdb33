// The helper's two property lists, carried by the executable in the ELF
// sections "__info_plist" (bundle information) and "__launchd_plist" (its
// launchd job), where the privileged-helper mechanism reads them. Each
// section holds the XML text alone: no terminating NUL. The texts are joined
// at compile time so that the label and version come from the product
// constants.
#include <array>
#include <cstddef>
#include <string_view>

#include "client/vpnctk/vpnctk.h"

namespace qirna::platform {
namespace {

using vpnctk::HelperBundleId;
using vpnctk::ProductVersion;

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr std::string_view kFooter =
    "</dict>\n"
    "</plist>\n";

// The code requirement of one authorised client, around its identifier.
constexpr std::string_view kRequirementStart =
    "\t\t<string>anchor apple generic and identifier &quot;";
constexpr std::string_view kRequirementEnd =
    "&quot; and (certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
    "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
    "Q7RNA2VPN5)</string>\n";

// clang-format off
constexpr std::string_view kInfoParts[] = {
    kHeader,
    "\t<key>CFBundleIdentifier</key>\n\t<string>", HelperBundleId, "</string>\n",
    "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n",
    "\t<key>CFBundleName</key>\n\t<string>Helper</string>\n",
    "\t<key>CFBundleVersion</key>\n\t<string>", ProductVersion, "</string>\n",
    "\t<key>SMAuthorizedClients</key>\n\t<array>\n",
    kRequirementStart, "com.qirna.VPN", kRequirementEnd,
    kRequirementStart, HelperBundleId, kRequirementEnd,
    kRequirementStart, "com.qirna.VPN.Agent", kRequirementEnd,
    "\t</array>\n",
    kFooter,
};

constexpr std::string_view kLaunchdParts[] = {
    kHeader,
    "\t<key>Label</key>\n\t<string>", HelperBundleId, "</string>\n",
    "\t<key>MachServices</key>\n\t<dict>\n",
    "\t\t<key>", HelperBundleId, "</key>\n\t\t<true/>\n",
    "\t</dict>\n",
    kFooter,
};
// clang-format on

template <std::size_t N>
consteval std::size_t JoinedSize(const std::string_view (&parts)[N]) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  return size;
}

template <const auto& Parts>
consteval auto Join() {
  std::array<char, JoinedSize(Parts)> out{};
  std::size_t at = 0;
  for (auto p : Parts) {
    for (char c : p) out[at++] = c;
  }
  return out;
}

[[gnu::used, gnu::section("__info_plist")]] constexpr auto kInfoPlist = Join<kInfoParts>();
[[gnu::used, gnu::section("__launchd_plist")]] constexpr auto kLaunchdPlist = Join<kLaunchdParts>();

}  // namespace
}  // namespace qirna::platform
