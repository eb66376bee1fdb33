// The records that describe a VPN connection to the helper in pieces:
// server, credential and tunnel configuration, with the helper's status
// number and the agent's event record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/error.h"
#include "common/profile/keypair.h"

namespace qirna::common {

// The integer status that the helper's status call returns; the helper
// defines the numbering.
using VPNConnectionStatus = std::int64_t;

// The helper's numbering, as the development helper answers and the tray's
// shut-down reads it.
enum class ConnectionStatus : VPNConnectionStatus {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5,
};

// Connecting, connected or reasserting: a connection is still in place.
constexpr bool ConnectionInPlace(VPNConnectionStatus status) {
  return status == static_cast<VPNConnectionStatus>(ConnectionStatus::Connecting) ||
         status == static_cast<VPNConnectionStatus>(ConnectionStatus::Connected) ||
         status == static_cast<VPNConnectionStatus>(ConnectionStatus::Reasserting);
}

using VPNPortType = std::string;
inline const VPNPortType VPNPortTypeTCP = "tcp";

using VPNProtocolType = std::string;
inline const VPNProtocolType VPNProtocolTypeSimpleTunnelExt = "simpletunnelext";

struct VPNServer {
  std::string RegionId;
  std::string Host;  // without brackets
  std::int64_t Port = 0;
  VPNPortType PortType;
  VPNProtocolType Protocol;

  friend bool operator==(const VPNServer&, const VPNServer&) = default;
};

struct VPNCredential {
  bool Dynamic = false;
  std::string Username;
  std::string Password;
  std::string Token;
  std::string SharedSecret;
  // The client identity; none in an empty credential.
  std::shared_ptr<const profile::KeyPair> Certificate;
};

struct VPNConfiguration {
  std::string CA;  // PEM text; empty when there is none
  bool NoRoute = false;

  friend bool operator==(const VPNConfiguration&, const VPNConfiguration&) = default;
};

// The element type of the agent-event channel.
struct AgentEvent {
  std::optional<qirna::Error> Error;
  std::function<void()> Function;
  bool Stop = false;
};

// JSON objects with every key, in the order of the fields. The credential's
// identity is under "Certificate" (null when none); the configuration's CA is
// base64 of the PEM text, null when there are no bytes.
void to_json(nlohmann::ordered_json& j, const VPNServer& s);
void to_json(nlohmann::ordered_json& j, const VPNCredential& c);
void to_json(nlohmann::ordered_json& j, const VPNConfiguration& c);

}  // namespace qirna::common
