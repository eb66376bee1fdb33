// A decoded JSON value of a reply, the way the decoders look at it, and the
// text forms that error messages give it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "client/vpnctk/rpc/scan.h"
#include "common/base/error.h"

namespace qirna::rpc {

// The nesting the decoder is made for. simdjson refuses arrays and objects
// nested max_depth deep unless the innermost one is empty, so one more than
// kMaxDepth takes every value the scanner takes; the reader asks the scanner
// first about a value that may nest deeper (ValueEndFinder::MayBeTooDeep).
inline constexpr std::size_t kDecoderDepth = kMaxDepth + 1;

// A value inside a decoded reply; valid while the reply is.
struct JSONValue {
  simdjson::dom::element element;
  // The JSON text the value was decoded from, when it is a whole reply: what
  // the decoder does not keep (an integer written -0) is read from it.
  std::string_view text;
};

// How a decoding error names a JSON type: "null", "bool", "string",
// "array", "object" or "number".
std::string_view TypeWord(simdjson::dom::element v);

// TypeWord, and for a number " " and the number as the JSON library writes
// it ("7", "1.0", "1e+21").
std::string JSONKind(simdjson::dom::element v);

// The JSON library's name of the type, as its type errors give it: "null",
// "boolean", "string", "array", "object" or "number".
std::string_view TypeName(simdjson::dom::element v);

// The text form that "%v" gives a JSON value: "<nil>", true, 1e+06, texts
// bare, [a b], map[k:v] with sorted keys. Stops once the text holds `max`
// bytes, so that a huge value is not rendered only to be cut.
std::string ValueText(simdjson::dom::element v, std::size_t max = std::string::npos);

// The array or object `v`, which must be one.
inline simdjson::dom::array ArrayOf(simdjson::dom::element v) {
  return v.get_array().value_unsafe();
}
inline simdjson::dom::object ObjectOf(simdjson::dom::element v) {
  return v.get_object().value_unsafe();
}

// An integer that fits 64 signed bits: not a fraction, an exponent form or a
// larger number.
inline bool IsInt64(simdjson::dom::element v) {
  return v.type() == simdjson::dom::element_type::INT64;
}

// Whether `a` and `b` hold the same bytes: an inline loop, quicker than a
// call to memcmp for the short keys of the protocol's records.
inline bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The last value under each of `keys` in `object`: a later key of the same
// name replaces an earlier one. None where the key is absent.
template <std::size_t N>
std::array<std::optional<simdjson::dom::element>, N> LastFields(
    simdjson::dom::object object, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<simdjson::dom::element>, N> found;
  for (auto it = object.begin(), end = object.end(); it != end; ++it) {
    const std::string_view key = it.key();
    for (std::size_t i = 0; i < N; ++i) {
      if (SameKey(key, keys[i])) {
        found[i].emplace(it.value());
        break;
      }
    }
  }
  return found;
}

// A field's value when it is present and not null, else none. (A pointer:
// copying the value through an optional costs a stall per field.)
inline const simdjson::dom::element* NonNull(const std::optional<simdjson::dom::element>& v) {
  if (v && !v->is_null()) return &*v;
  return nullptr;
}

// Decodes JSON text that is known whole: a value the reply reader found, or
// a test's.
class JSONDocument final {
 public:
  // One value, with white space and a byte-order mark before it allowed.
  // Fails with the JSON library's message. The value, and its text, live
  // until the next Parse.
  Result<JSONValue> Parse(std::string_view text);

 private:
  simdjson::padded_string text_;
  simdjson::padded_string rewritten_;  // the text as the JSON library wrote it again
  simdjson::dom::parser parser_;
};

}  // namespace qirna::rpc
