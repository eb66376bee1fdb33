// The tunnel state and the status events in which the helper reports it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/errors/errors.h"

namespace qirna::event {

// A plain integer on the wire: values outside the table are legal too.
enum class VPNStatus : std::int64_t {
  Invalid = 0,
  Initializing = 1,
  Disconnected = 2,
  Connecting = 3,
  Connected = 4,
  Reasserting = 5,
  Disconnecting = 6,
  Shutdown = 7,
  Error = 8,
};

// "Connected", or "<12>" for a value outside the table.
std::string String(VPNStatus status);

using VPNEventType = std::string;
inline const VPNEventType StatusEventType = "status";

struct VPNEvent {
  std::int64_t Time = 0;
  VPNEventType Type;
  bool Fatal = false;
  // Shared by the copies of an event; never changed after decoding.
  std::shared_ptr<const errors::VPNError> Error;

  // VPNEvent[Time=1 Type=status Fatal=false Error=<nil>]
  std::string String() const;
};

struct VPNStatusEvent : VPNEvent {
  VPNStatus Status = VPNStatus::Invalid;

  // VPNStatusEvent[Status=Connected VPNEvent[...]]
  std::string String() const;
};

// One flat object: "time", "type", "fatal", "error", "status" in this order.
nlohmann::ordered_json ToJSON(const VPNStatusEvent& e);
// Unknown keys are ignored, missing keys leave zero values, a value of the
// wrong type throws nlohmann::json::exception. A decoded error is a new record.
VPNStatusEvent StatusEventFromJSON(const nlohmann::json& j);

void to_json(nlohmann::ordered_json& j, const VPNStatusEvent& e);
void from_json(const nlohmann::json& j, VPNStatusEvent& e);

}  // namespace qirna::event
