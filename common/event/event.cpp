// Text and JSON forms of the tunnel state and its events.
#include "common/event/event.h"

#include <array>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace qirna::event {
namespace {

// Indexed by the enum's integer value, so the order must match VPNStatus from Invalid = 0 to Error
// = 8.
constexpr std::array<std::string_view, 9> kStatusText = {
    "Invalid",     "Initializing",  "Disconnected", "Connecting", "Connected",
    "Reasserting", "Disconnecting", "Shutdown",     "Error"};

// JSON numbers must be integers for the integer fields: a fraction or a text
// fails the decoding as a type error.
std::int64_t GetInt64(const nlohmann::json& v, const char* key) {
  // An unsigned value above INT64_MAX cannot be held in the int64 field, so it counts as a type
  // error; 2^63, for example, is refused.
  const bool too_big =
      v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
  if (!v.is_number_integer() || too_big) {
    throw nlohmann::json::type_error::create(
        302, fmt::format("cannot decode {} of type {} into an integer", key, v.type_name()), &v);
  }
  return v.get<std::int64_t>();
}

}  // namespace

std::string String(VPNStatus status) {
  const auto v = static_cast<std::int64_t>(status);
  // Negative values and values past 8 fall through to the bracketed number, so 12 gives "<12>".
  if (v >= 0 && v < static_cast<std::int64_t>(kStatusText.size())) {
    return std::string(kStatusText[static_cast<std::size_t>(v)]);
  }
  return fmt::format("<{}>", v);
}

std::string VPNEvent::String() const {
  return fmt::format("VPNEvent[Time={} Type={} Fatal={} Error={}]", Time, Type, Fatal,
                     Error ? Error->Err : std::string("<nil>"));
}

std::string VPNStatusEvent::String() const {
  return fmt::format("VPNStatusEvent[Status={} {}]", event::String(Status), VPNEvent::String());
}

nlohmann::ordered_json ToJSON(const VPNStatusEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["time"] = e.Time;
  j["type"] = e.Type;
  j["fatal"] = e.Fatal;
  if (e.Error) {
    // Uses errors::to_json to nest a {"type","message"} object; an event with no error writes JSON
    // null under the same key.
    j["error"] = *e.Error;
  } else {
    j["error"] = nullptr;
  }
  // Written as a plain integer, so values outside the enum round-trip unchanged.
  j["status"] = static_cast<std::int64_t>(e.Status);
  return j;
}

VPNStatusEvent StatusEventFromJSON(const nlohmann::json& j) {
  VPNStatusEvent e;
  // null decodes to nothing: every field stays at its zero value.
  if (j.is_null()) return e;
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "status event is not an object", &j);
  }
  if (auto it = j.find("time"); it != j.end() && !it->is_null()) e.Time = GetInt64(*it, "time");
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) e.Type = it->get<std::string>();
  if (auto it = j.find("fatal"); it != j.end() && !it->is_null()) e.Fatal = it->get<bool>();
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    e.Error = std::make_shared<const errors::VPNError>(it->get<errors::VPNError>());
  }
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) {
    // Any integer is cast without a range check, so an unknown status survives decoding and prints
    // as "<n>".
    e.Status = static_cast<VPNStatus>(GetInt64(*it, "status"));
  }
  return e;
}

void to_json(nlohmann::ordered_json& j, const VPNStatusEvent& e) {
  // These adapters let nlohmann convert a status event implicitly through ToJSON and
  // StatusEventFromJSON.
  j = ToJSON(e);
}
void from_json(const nlohmann::json& j, VPNStatusEvent& e) {
  e = StatusEventFromJSON(j);
}

}  // namespace qirna::event
