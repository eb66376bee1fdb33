// JSON forms of the shared client records.
#include "client/vpnctk/common/records.h"

#include "common/profile/base64.h"

namespace qirna::common {

void to_json(nlohmann::ordered_json& j, const VPNServer& s) {
  j = nlohmann::ordered_json::object();
  j["region_id"] = s.RegionId;
  j["host"] = s.Host;
  j["port"] = s.Port;
  j["port_type"] = s.PortType;
  j["protocol"] = s.Protocol;
}

void to_json(nlohmann::ordered_json& j, const VPNCredential& c) {
  j = nlohmann::ordered_json::object();
  j["dynamic"] = c.Dynamic;
  j["username"] = c.Username;
  j["password"] = c.Password;
  j["token"] = c.Token;
  j["shared_secret"] = c.SharedSecret;
  j["Certificate"] = nullptr;
  if (c.Certificate) j["Certificate"] = *c.Certificate;
}

void to_json(nlohmann::ordered_json& j, const VPNConfiguration& c) {
  j = nlohmann::ordered_json::object();
  // The PEM text itself is what is encoded, so the CA stands base64 twice.
  j["ca"] = c.CA.empty() ? nlohmann::ordered_json(nullptr)
                         : nlohmann::ordered_json(profile::base64::Encode(c.CA));
  j["no_route"] = c.NoRoute;
}

}  // namespace qirna::common
