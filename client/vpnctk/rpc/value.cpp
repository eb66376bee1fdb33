// Text forms of decoded JSON values for error messages.
#include "client/vpnctk/rpc/value.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/vpnctk/rpc/reply.h"
#include "client/vpnctk/rpc/scan.h"
#include "common/log/text.h"

namespace qirna::rpc {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Deeply nested values print as "..." past this depth.
constexpr int kMaxTextDepth = 1000;

// Every JSON number reads as a 64-bit float in a "%v" text.
double AsDouble(element v) {
  switch (v.type()) {
    case element_type::INT64:
      return static_cast<double>(v.get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<double>(v.get_uint64().value_unsafe());
    default:
      return v.get_double().value_unsafe();
  }
}

// Appends the text of `v` until `out` holds `max` bytes: the rest would be
// cut from an error text anyway. The depth stays below kMaxDepth, which the
// scanner enforces, so the recursion is bounded.
void AppendValueText(std::string& out, element v, int depth, std::size_t max) {
  if (out.size() >= max) return;
  if (depth > kMaxTextDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case element_type::NULL_VALUE:
      out += "<nil>";
      return;
    case element_type::BOOL:
      out += v.get_bool().value_unsafe() ? "true" : "false";
      return;
    case element_type::STRING:
      out += v.get_string().value_unsafe().substr(0, max - out.size());
      return;
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      for (const element item : ArrayOf(v)) {
        if (out.size() >= max) return;
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, item, depth + 1, max);
      }
      out += ']';
      return;
    }
    case element_type::OBJECT: {
      // Keys in byte order, the last of equal keys counting, as a decoded
      // map holds them.
      std::vector<std::pair<std::string_view, element>> fields;
      for (const auto field : ObjectOf(v)) fields.emplace_back(field.key, field.value);
      std::stable_sort(fields.begin(), fields.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
        if (out.size() >= max) return;
        if (!first) out += ' ';
        first = false;
        out += fields[i].first.substr(0, max - out.size());
        out += ':';
        AppendValueText(out, fields[i].second, depth + 1, max);
      }
      out += ']';
      return;
    }
    default:
      log::AppendText(out, AsDouble(v));
      return;
  }
}

}  // namespace

std::string_view TypeWord(element v) {
  switch (v.type()) {
    case element_type::NULL_VALUE:
      return "null";
    case element_type::BOOL:
      return "bool";
    case element_type::STRING:
      return "string";
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    default:
      return "number";
  }
}

std::string_view TypeName(element v) {
  return v.type() == element_type::BOOL ? "boolean" : TypeWord(v);
}

std::string JSONKind(element v) {
  std::string kind(TypeWord(v));
  switch (v.type()) {
    case element_type::INT64:
      kind += ' ' + std::to_string(v.get_int64().value_unsafe());
      break;
    case element_type::UINT64:
      kind += ' ' + std::to_string(v.get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE:
      // The JSON library's own form: "1.0", "1e+21", "-0.0".
      kind += ' ' + nlohmann::json(v.get_double().value_unsafe()).dump();
      break;
    default:
      break;
  }
  return kind;
}

std::string ValueText(element v, std::size_t max) {
  std::string out;
  AppendValueText(out, v, 0, max);
  return out;
}

Result<JSONValue> JSONDocument::Parse(std::string_view text) {
  if (parser_.max_depth() != kDecoderDepth) {
    if (const auto error = parser_.allocate(text.size(), kDecoderDepth); error) {
      return Fail(std::string("json: ") + simdjson::error_message(error));
    }
  }
  text_ = simdjson::padded_string(text);
  const std::string_view kept(text_.data(), text_.size());
  auto parsed = parser_.parse(text_);
  if (!parsed.error()) return JSONValue{parsed.value_unsafe(), kept};
  // The decoder refuses integers beyond 64 bits, which the JSON library
  // reads as doubles. Such a value is read by the library and written again
  // in a form that the decoder takes; anything else the library refuses
  // fails with its message, as it always did here.
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(DecoderMessage(e));
  }
  rewritten_ = simdjson::padded_string(j.dump());
  parsed = parser_.parse(rewritten_);
  if (parsed.error()) return Fail(std::string("json: ") + simdjson::error_message(parsed.error()));
  return JSONValue{parsed.value_unsafe(), kept};
}

}  // namespace qirna::rpc
