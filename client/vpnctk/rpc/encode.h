// Compact JSON text for requests on the management socket: no white space,
// keys in the order given, and "<", ">", "&", U+2028 and U+2029 escaped so
// that a request never carries them raw.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace qirna::rpc {

// Appends `s` as a JSON string. Bytes that are not valid UTF-8 are written
// as U+FFFD, so the result is always valid JSON.
void AppendString(std::string& out, std::string_view s);

// Appends a JSON value, objects in their own key order. Fails only for a
// number that JSON cannot carry (NaN, infinities); `out` is then unspecified.
Result<void> AppendValue(std::string& out, const nlohmann::ordered_json& v);

inline void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void AppendBool(std::string& out, bool v) {
  out += v ? "true" : "false";
}

}  // namespace qirna::rpc
