// The helper's property lists as they must appear, byte for byte.
#pragma once

#include <string>

namespace qirna::testing {

// Builds one line of the SMAuthorizedClients array: two tabs of indent, then a `<string>` whose
// identifier is wrapped in `&quot;` entities because it sits inside XML text. The trailing newline
// lets calls be concatenated directly.
inline std::string ExpectedRequirement(const std::string& identifier) {
  return "\t\t<string>anchor apple generic and identifier &quot;" + identifier +
         "&quot; and (certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or "
         "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
         "Q7RNA2VPN5)</string>\n";
}

// The helper's info list in the exact form that plists_test compares byte for byte, so tabs, key
// order and the final newline all matter. The array holds one requirement line per identifier:
// app, helper, then agent. The CFBundleVersion value must also equal vpnctk::ProductVersion, which
// a separate test looks for.
inline const std::string kExpectedInfoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>CFBundleIdentifier</key>\n"
    "\t<string>com.qirna.VPN.Helper</string>\n"
    "\t<key>CFBundleInfoDictionaryVersion</key>\n"
    "\t<string>6.0</string>\n"
    "\t<key>CFBundleName</key>\n"
    "\t<string>Helper</string>\n"
    "\t<key>CFBundleVersion</key>\n"
    "\t<string>1.0.1</string>\n"
    "\t<key>SMAuthorizedClients</key>\n"
    "\t<array>\n" +
    ExpectedRequirement("com.qirna.VPN") + ExpectedRequirement("com.qirna.VPN.Helper") +
    ExpectedRequirement("com.qirna.VPN.Agent") +
    "\t</array>\n"
    "</dict>\n"
    "</plist>\n";

// The helper's launchd job list: a Label and a single MachServices entry, both the helper's
// identifier. The registry tests expect a blessed job file to contain exactly this text.
inline const std::string kExpectedLaunchdPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>com.qirna.VPN.Helper</string>\n"
    "\t<key>MachServices</key>\n"
    "\t<dict>\n"
    "\t\t<key>com.qirna.VPN.Helper</key>\n"
    "\t\t<true/>\n"
    "\t</dict>\n"
    "</dict>\n"
    "</plist>\n";

}  // namespace qirna::testing
