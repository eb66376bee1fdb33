// The VPN profile: the configuration of a connection as the user imports it,
// its JSON file format, and the decoding of its CA and client identity.
//
//   auto p = profile::Parse(bytes);           // Result<VPNProfile>
//   if (p && p->IsValid()) { auto json = p->JSON(); ... }
//
// Nothing is cached: the identity is decoded again on every call that needs
// it. The operations keep no state and never change the profile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/vpnctk/common/records.h"
#include "common/base/error.h"
#include "common/profile/keypair.h"

namespace qirna::profile {

struct VPNProfile {
  std::string EncodedCA;             // "ca": base64 of the CA certificate's DER
  std::string EncodedClientPKCS12;   // "pkcs12": base64 of a PKCS#12 archive
  std::string ClientPKCS12Password;  // "pkcs12_password"
  std::string Username;              // "username"
  std::string Password;              // "password"
  std::string Token;                 // "token": carried, never read here
  std::string Server;                // "server": host, or host ":" port, "[v6]:port"
  std::string ServerListURL;         // "server_list_url": carried
  std::int64_t ServerPingCount = 0;  // "server_ping_count": carried

  // The CA certificate as one PEM "CERTIFICATE" block; an empty "ca" gives a
  // block with no body. Logs and returns the base64 decoder's error.
  Result<std::string> CA() const;
  // The client identity as a new TLS key pair.
  Result<KeyPair> ClientCertificate() const;
  // CA decodes, the identity loads and the server has a host.
  bool IsValid() const;
  // One compact object with all nine keys in field order.
  Result<std::string> JSON() const;
  // "[VPNProfile server=... username=... clientCN=...]", "<nil>" as the
  // name when the identity does not load.
  std::string String() const;

  // Derived records; failures are logged and give an empty record.
  common::VPNServer VPNServer() const;
  common::VPNCredential VPNCredential() const;
  common::VPNConfiguration VPNConfiguration() const;

  friend bool operator==(const VPNProfile&, const VPNProfile&) = default;
};

// Reads a profile from JSON bytes: one object; keys matched exactly, then
// without regard to letter case; unknown keys ignored; null leaves a field
// empty; a later duplicate wins; a value of the wrong type fails the whole
// parse. Warns about a missing CA, identity or identity password.
Result<VPNProfile> Parse(std::string_view json);

}  // namespace qirna::profile
