// Profile files for the tray application's tests: a complete, valid profile
// (CA, an EC client identity "CN=bob" sealed under "secret", credentials,
// a server with a port) as JSON that a test may change.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qirna::vpntray::testing {

inline constexpr char kIdentityPassword[] = "secret";
inline constexpr char kServer[] = "vpn.example.com:8443";

// All nine keys; valid as it stands.
nlohmann::ordered_json ValidProfile();

}  // namespace qirna::vpntray::testing
