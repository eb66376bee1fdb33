// The VPN profile's operations: reading it, decoding its CA and identity,
// the validity test, its JSON and text forms, and the records derived from
// it. Every log record of the profile is written from here.
#include "common/profile/profile.h"

#include <memory>

#include "common/base/input_text.h"
#include "common/log/log.h"
#include "common/profile/base64.h"
#include "common/profile/hostport.h"
#include "common/profile/pem.h"
#include "common/profile/pkcs12.h"
#include "common/profile/profile_json.h"

namespace qirna::profile {

// A decoding failure is returned as is; the warnings below only log, so a profile missing any of
// these parts still parses. The password warning is given only when an archive is present.
Result<VPNProfile> Parse(std::string_view json) {
  auto p = detail::DecodeJSON(json);
  if (!p) return p;
  if (p->EncodedCA.empty()) log::Warn("profile does not contain a CA certificate");
  if (p->EncodedClientPKCS12.empty()) {
    log::Warn("profile does not contain a PKCS12 identity");
  } else if (p->ClientPKCS12Password.empty()) {
    log::Warn("profile does not contain a password to decrypt PKCS12 identity");
  }
  return p;
}

Result<std::string> VPNProfile::CA() const {
  auto der = base64::Decode(EncodedCA);
  if (!der) {
    log::Error("error base64 decoding CA: ", der.error());
    return std::unexpected(der.error());
  }
  return pem::Encode("CERTIFICATE", *der);
}

// Steps run base64, then the PKCS#12 decode under the password (with its iteration limits), then
// X509KeyPair; an empty archive and a base64 error fail without a log line, while the later two
// steps log.
Result<KeyPair> VPNProfile::ClientCertificate() const {
  if (EncodedClientPKCS12.empty()) return Fail("profile does not contain a PKCS12 identity");
  auto der = base64::Decode(EncodedClientPKCS12);
  if (!der) return std::unexpected(der.error());
  auto blocks = pkcs12::Decode(*der, ClientPKCS12Password);
  if (!blocks) {
    log::Error("error exporting PKCS12 data: ", blocks.error());
    return std::unexpected(blocks.error());
  }
  auto pair = X509KeyPair(*blocks);
  if (!pair) {
    log::Error("error loading X.509 keypair, maybe the PKCS12 archive password is incorrect?");
    return std::unexpected(pair.error());
  }
  return pair;
}

bool VPNProfile::IsValid() const {
  // CA is tested first, so a bad CA skips the archive's key derivations; each test decodes afresh
  // and logs its own failure.
  if (!CA()) return false;
  if (!ClientCertificate()) return false;
  return !VPNServer().Host.empty();
}

Result<std::string> VPNProfile::JSON() const {
  return detail::EncodeJSON(*this);
}

std::string VPNProfile::String() const {
  // Runs the full identity decode, key derivations included, just to get the name.
  auto pair = ClientCertificate();
  const std::string name = pair ? pair->CommonName() : "<nil>";
  return "[VPNProfile server=" + Server + " username=" + Username + " clientCN=" + name + "]";
}

common::VPNServer VPNProfile::VPNServer() const {
  std::string address = Server;
  // A bare host gets the default port; any colon keeps the text as is, so a bare IPv6 address is
  // left for Split to judge.
  if (address.find(':') == std::string::npos) address += ":443";
  auto split = hostport::Split(address);
  if (!split) {
    log::Error("invalid server address: ", CutInput(Server));
    // The empty record's empty Host is what makes IsValid false.
    return {};
  }
  common::VPNServer s;
  s.Host = std::move(split->host);
  // A port that is not a number is silently the default; no range check.
  s.Port = hostport::ParsePort(split->port).value_or(443);
  s.PortType = common::VPNPortTypeTCP;
  s.Protocol = common::VPNProtocolTypeSimpleTunnelExt;
  return s;
}

common::VPNCredential VPNProfile::VPNCredential() const {
  auto pair = ClientCertificate();
  if (!pair) {
    log::Error("error getting client certificate: ", pair.error());
    return {};
  }
  common::VPNCredential c;
  c.Username = Username;
  c.Password = Password;
  // The pair is moved into shared, read-only ownership, so copies of the credential share one
  // identity.
  c.Certificate = std::make_shared<const KeyPair>(std::move(*pair));
  return c;
}

common::VPNConfiguration VPNProfile::VPNConfiguration() const {
  auto ca = CA();
  // CA has already logged its failure; an empty configuration follows.
  if (!ca) return {};
  return {.CA = std::move(*ca), .NoRoute = false};
}

}  // namespace qirna::profile
