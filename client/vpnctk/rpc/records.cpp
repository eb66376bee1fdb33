// JSON forms of the protocol's argument and result records.
#include "client/vpnctk/rpc/records.h"

#include <fmt/format.h>

#include "client/vpnctk/rpc/encode.h"
#include "client/vpnctk/rpc/reply.h"

namespace qirna::rpc {
namespace {

qirna::Error TypeError(const nlohmann::json& v, std::string_view into, std::string_view type) {
  return qirna::Error(
      fmt::format("json: cannot unmarshal {} into {} of type {}", JSONKind(v), into, type));
}

// The field's value when present and not null.
const nlohmann::json* Field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> Object(const nlohmann::json& j, std::string_view record) {
  if (!j.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into {}", JSONKind(j), record));
  }
  return {};
}

Result<void> GetBool(const nlohmann::json& j, const char* key, std::string_view record, bool& out) {
  const auto* v = Field(j, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(TypeError(*v, fmt::format("{}.{}", record, key), "bool"));
  out = v->get<bool>();
  return {};
}

// Integers only: a fraction, an exponent or a number beyond 64 signed bits
// does not fit the field.
Result<void> GetInt64(const nlohmann::json& j, const char* key, std::string_view record,
                      std::int64_t& out) {
  const auto* v = Field(j, key);
  if (v == nullptr) return {};
  const bool fits =
      v->is_number_integer() &&
      !(v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
  if (!fits) return Fail(TypeError(*v, fmt::format("{}.{}", record, key), "int64"));
  out = v->get<std::int64_t>();
  return {};
}

Result<void> GetString(const nlohmann::json& j, const char* key, std::string_view record,
                       std::string& out) {
  const auto* v = Field(j, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(TypeError(*v, fmt::format("{}.{}", record, key), "string"));
  out = v->get<std::string>();
  return {};
}

}  // namespace

void AppendJSON(std::string& out, const AuthArgs& args) {
  out += "{\"password\":";
  AppendString(out, args.Password);
  out += '}';
}

namespace {

// A record in its own JSON form, or null when absent.
template <class Record>
Result<void> AppendRecord(std::string& out, const Record* record) {
  if (record == nullptr) {
    out += "null";
    return {};
  }
  nlohmann::ordered_json j = *record;
  return AppendValue(out, j);
}

Result<void> AppendProfile(std::string& out, const profile::VPNProfile* p) {
  if (p == nullptr) {
    out += "null";
    return {};
  }
  auto text = p->JSON();
  if (!text) return Fail(text.error());
  // Written again by our encoder, for the protocol's escapes.
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: " + DecoderMessage(e));
  }
  return AppendValue(out, j);
}

}  // namespace

Result<void> AppendJSON(std::string& out, const ConnectArgs& args) {
  out += "{\"profile\":";
  if (auto r = AppendProfile(out, args.Profile); !r) return r;
  out += ",\"server\":";
  if (auto r = AppendRecord(out, args.Server); !r) return r;
  out += ",\"credential\":";
  if (auto r = AppendRecord(out, args.Credential); !r) return r;
  out += ",\"config\":";
  if (auto r = AppendRecord(out, args.Config); !r) return r;
  out += '}';
  return {};
}

void AppendJSON(std::string& out, const DisconnectArgs& args) {
  out += "{\"force\":";
  AppendBool(out, args.Force);
  out += '}';
}

void AppendJSON(std::string& out, const NoArgs&) {
  out += "{}";
}

void AppendJSON(std::string& out, const PollArgs& args) {
  out += "{\"timeout\":";
  AppendInt(out, args.Timeout);
  out += '}';
}

Result<void> FromJSON(const nlohmann::json& j, AuthResult& r) {
  if (auto ok = Object(j, "AuthResult"); !ok) return ok;
  return GetBool(j, "success", "AuthResult", r.Success);
}

Result<void> FromJSON(const nlohmann::json& j, StatusResult& r) {
  if (auto ok = Object(j, "StatusResult"); !ok) return ok;
  return GetInt64(j, "status", "StatusResult", r.Status);
}

Result<void> FromJSON(const nlohmann::json& j, VPNResult& r) {
  if (auto ok = Object(j, "VPNResult"); !ok) return ok;
  if (auto ok = GetInt64(j, "status", "VPNResult", r.Status); !ok) return ok;
  return GetString(j, "error", "VPNResult", r.Error);
}

Result<void> FromJSON(const nlohmann::json& j, PollResult& r) {
  if (auto ok = Object(j, "PollResult"); !ok) return ok;
  const auto* events = Field(j, "events");
  if (events == nullptr) return {};
  if (!events->is_array()) {
    return Fail(TypeError(*events, "PollResult.events", "[]VPNStatusEvent"));
  }
  r.Events.clear();
  r.Events.reserve(events->size());
  for (const auto& item : *events) {
    // A null element is an event with zero values.
    if (item.is_null()) {
      r.Events.emplace_back();
      continue;
    }
    if (!item.is_object()) return Fail(TypeError(item, "PollResult.events", "VPNStatusEvent"));
    try {
      r.Events.push_back(event::StatusEventFromJSON(item));
    } catch (const nlohmann::json::exception& e) {
      return Fail("json: " + DecoderMessage(e));
    }
  }
  return {};
}

}  // namespace qirna::rpc
