// JSON forms of the protocol's argument and result records.
#include "client/vpnctk/rpc/records.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/vpnctk/rpc/encode.h"
#include "client/vpnctk/rpc/reply.h"
#include "client/vpnctk/rpc/value.h"

namespace qirna::rpc {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Builds the decoder's type-mismatch error, with JSONKind's word for the value and the dotted
// field path, e.g. "json: cannot unmarshal <kind> into AuthResult.success of type bool".
qirna::Error TypeError(element v, std::string_view into, std::string_view type) {
  return qirna::Error(
      fmt::format("json: cannot unmarshal {} into {} of type {}", JSONKind(v), into, type));
}

// Only checks that the value is an object; the message names the record alone, with no field or
// type, because the whole value is wrong rather than one field.
Result<void> Object(element j, std::string_view record) {
  if (!j.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into {}", JSONKind(j), record));
  }
  return {};
}

// Looks up the keys in `keys` order, so callers unpack the results by position with structured
// bindings; an absent key comes back empty.
template <std::size_t N>
auto Fields(element object, const std::array<std::string_view, N>& keys) {
  return LastFields(ObjectOf(object), keys);
}

using Field = std::optional<element>;

// An absent field or a JSON null succeeds and leaves `out` untouched; any other non-boolean type
// fails, and `out` is written only after the type check passes.
Result<void> GetBool(const Field& field, std::string_view record, std::string_view key, bool& out) {
  const auto v = NonNull(field);
  if (!v) return {};
  if (v->type() != element_type::BOOL) {
    return Fail(TypeError(*v, fmt::format("{}.{}", record, key), "bool"));
  }
  out = v->get_bool().value_unsafe();
  return {};
}

// Integers only: a fraction, an exponent or a number beyond 64 signed bits
// does not fit the field.
Result<void> GetInt64(const Field& field, std::string_view record, std::string_view key,
                      std::int64_t& out) {
  const auto v = NonNull(field);
  if (!v) return {};
  if (!IsInt64(*v)) return Fail(TypeError(*v, fmt::format("{}.{}", record, key), "int64"));
  out = v->get_int64().value_unsafe();
  return {};
}

Result<void> GetString(const Field& field, std::string_view record, std::string_view key,
                       std::string& out) {
  const auto v = NonNull(field);
  if (!v) return {};
  if (v->type() != element_type::STRING) {
    return Fail(TypeError(*v, fmt::format("{}.{}", record, key), "string"));
  }
  // Copies the decoder's string into `out`, so the record does not depend on the parsed document
  // after this returns.
  out = v->get_string().value_unsafe();
  return {};
}

// The status event decoder's errors, in the JSON library's words.
qirna::Error EventError(std::string_view message) {
  // Every event error carries the "json: " prefix that the other decode errors use.
  return qirna::Error(fmt::format("json: {}", message));
}
qirna::Error NotAString(element v) {
  return EventError(fmt::format("type must be string, but is {}", TypeName(v)));
}
qirna::Error NotAnInteger(element v, std::string_view key) {
  return EventError(fmt::format("cannot decode {} of type {} into an integer", key, TypeName(v)));
}

// One status event, as event::StatusEventFromJSON reads it from the JSON
// library's values: straight from the decoded reply, without building those.
// The hot path of a large Poll reply: the keys are matched in one pass.
Result<void> DecodeEvent(element j, event::VPNStatusEvent& e) {
  // Fields are first collected in one pass and then checked in a fixed order: time, type, fatal,
  // error, status. The first bad field in that order decides the error, whatever its place in the
  // text. A repeated key replaces the earlier one through emplace, so the last one counts.
  std::optional<element> time, type, fatal, error, status;
  const auto object = ObjectOf(j);
  for (auto it = object.begin(), end = object.end(); it != end; ++it) {
    // Compared by length first: each compare of a fixed length is one load.
    const std::string_view key = it.key();
    const char* k = key.data();
    // Keys of any other length, or of a matching length with other text, are ignored, as unknown
    // keys are.
    switch (key.size()) {
      case 4:
        if (std::memcmp(k, "time", 4) == 0) {
          time.emplace(it.value());
        } else if (std::memcmp(k, "type", 4) == 0) {
          type.emplace(it.value());
        }
        break;
      case 5:
        if (std::memcmp(k, "fatal", 5) == 0) {
          fatal.emplace(it.value());
        } else if (std::memcmp(k, "error", 5) == 0) {
          error.emplace(it.value());
        }
        break;
      case 6:
        if (std::memcmp(k, "status", 6) == 0) status.emplace(it.value());
        break;
      default:
        break;
    }
  }
  if (const auto v = NonNull(time)) {
    // For example, "time":1.5 fails with "json: cannot decode time of type <TypeName> into an
    // integer".
    if (!IsInt64(*v)) return Fail(NotAnInteger(*v, "time"));
    e.Time = v->get_int64().value_unsafe();
  }
  if (const auto v = NonNull(type)) {
    if (v->type() != element_type::STRING) return Fail(NotAString(*v));
    e.Type = v->get_string().value_unsafe();
  }
  if (const auto v = NonNull(fatal)) {
    if (v->type() != element_type::BOOL) {
      return Fail(EventError(fmt::format("type must be boolean, but is {}", TypeName(*v))));
    }
    e.Fatal = v->get_bool().value_unsafe();
  }
  if (const auto v = NonNull(error)) {
    // A null error has already been skipped by NonNull, so only a non-null non-object fails here.
    if (!v->is_object()) return Fail(EventError("error is not an object"));
    static constexpr std::array<std::string_view, 2> kErrorKeys = {"type", "message"};
    const auto [error_type, message] = Fields(*v, kErrorKeys);
    errors::VPNError record;
    if (const auto t = NonNull(error_type)) {
      if (t->type() != element_type::STRING) return Fail(NotAString(*t));
      record.Type = t->get_string().value_unsafe();
    }
    if (const auto m = NonNull(message)) {
      if (m->type() != element_type::STRING) return Fail(NotAString(*m));
      record.Err = m->get_string().value_unsafe();
    }
    // Set only when a non-null "error" came; otherwise e.Error keeps whatever it held before.
    e.Error = std::make_shared<const errors::VPNError>(std::move(record));
  }
  if (const auto v = NonNull(status)) {
    if (!IsInt64(*v)) return Fail(NotAnInteger(*v, "status"));
    // The checked 64-bit integer is cast to the enum as it stands.
    e.Status = static_cast<event::VPNStatus>(v->get_int64().value_unsafe());
  }
  return {};
}

}  // namespace

void AppendJSON(std::string& out, const AuthArgs& args) {
  // The password goes through AppendString, so the JSON escaping is done there.
  out += "{\"password\":";
  AppendString(out, args.Password);
  out += '}';
}

namespace {

// A record in its own JSON form, or null when absent.
template <class Record>
Result<void> AppendRecord(std::string& out, const Record* record) {
  // An absent record is written as JSON null, as the protocol expects.
  if (record == nullptr) {
    out += "null";
    return {};
  }
  // Converted through the record's nlohmann conversion; AppendValue then writes it, and that write
  // may fail.
  nlohmann::ordered_json j = *record;
  return AppendValue(out, j);
}

Result<void> AppendProfile(std::string& out, const profile::VPNProfile* p) {
  if (p == nullptr) {
    out += "null";
    return {};
  }
  // The profile's own JSON text is parsed back so that AppendValue can write it again; a parse
  // failure becomes "json: " followed by the decoder's message.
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

// The keys are always written in the order profile, server, credential, config. On a failure this
// returns at once and `out` keeps the part already written.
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

// The timeout is written as a bare integer; the client sends kPollTimeout.
void AppendJSON(std::string& out, const PollArgs& args) {
  out += "{\"timeout\":";
  AppendInt(out, args.Timeout);
  out += '}';
}

// A non-object fails with "json: cannot unmarshal <kind> into AuthResult"; an object without
// "success" leaves r.Success as it was.
Result<void> FromJSON(const JSONValue& j, AuthResult& r) {
  if (auto ok = Object(j.element, "AuthResult"); !ok) return ok;
  static constexpr std::array<std::string_view, 1> kKeys = {"success"};
  const auto [success] = Fields(j.element, kKeys);
  return GetBool(success, "AuthResult", "success", r.Success);
}

Result<void> FromJSON(const JSONValue& j, StatusResult& r) {
  if (auto ok = Object(j.element, "StatusResult"); !ok) return ok;
  static constexpr std::array<std::string_view, 1> kKeys = {"status"};
  const auto [status] = Fields(j.element, kKeys);
  return GetInt64(status, "StatusResult", "status", r.Status);
}

Result<void> FromJSON(const JSONValue& j, VPNResult& r) {
  if (auto ok = Object(j.element, "VPNResult"); !ok) return ok;
  static constexpr std::array<std::string_view, 2> kKeys = {"status", "error"};
  const auto [status, error] = Fields(j.element, kKeys);
  // Status is decoded first: if it fails, "error" is not looked at, and r.Error keeps its old
  // value.
  if (auto ok = GetInt64(status, "VPNResult", "status", r.Status); !ok) return ok;
  return GetString(error, "VPNResult", "error", r.Error);
}

Result<void> FromJSON(const JSONValue& j, PollResult& r) {
  if (auto ok = Object(j.element, "PollResult"); !ok) return ok;
  static constexpr std::array<std::string_view, 1> kKeys = {"events"};
  const auto [field] = Fields(j.element, kKeys);
  const auto events = NonNull(field);
  // An absent or null "events" returns before the clear, so r.Events keeps what it held.
  if (!events) return {};
  if (!events->is_array()) {
    return Fail(TypeError(*events, "PollResult.events", "[]VPNStatusEvent"));
  }
  const auto items = ArrayOf(*events);
  // Events are replaced rather than appended. If an element fails, the events decoded before it
  // stay, together with the failing element's partly filled entry.
  r.Events.clear();
  r.Events.reserve(items.size());
  for (const element item : items) {
    // A null element is an event with zero values.
    auto& e = r.Events.emplace_back();
    if (item.is_null()) continue;
    // Only objects or nulls are accepted as elements; any other kind fails with the field path
    // PollResult.events.
    if (!item.is_object()) return Fail(TypeError(item, "PollResult.events", "VPNStatusEvent"));
    if (auto ok = DecodeEvent(item, e); !ok) return ok;
  }
  return {};
}

}  // namespace qirna::rpc
