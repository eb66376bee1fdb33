// Encoding and strict decoding of message packets.
#include "stand-ins/xpc/wire.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace qirna::xpc::wire {

using Json = nlohmann::ordered_json;

std::optional<std::string> Encode(bool reply, const Dictionary& body) {
  Json b = Json::object();
  for (const auto& [key, value] : body.Entries()) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      b[key] = *i;
    } else {
      b[key] = std::get<std::string>(value);
    }
  }
  Json packet = Json::object();
  packet["reply"] = reply;
  packet["body"] = std::move(b);
  std::string out = packet.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (out.size() > kMaxPacketSize) return std::nullopt;
  return out;
}

std::optional<Packet> Decode(std::string_view bytes) {
  if (bytes.size() > kMaxPacketSize) return std::nullopt;
  // No exceptions: a hostile packet must cost a parse, never a throw path
  // that could escape a reader thread.
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.size() != 2) return std::nullopt;
  auto reply = j.find("reply");
  auto body = j.find("body");
  if (reply == j.end() || body == j.end() || !reply->is_boolean() || !body->is_object()) {
    return std::nullopt;
  }
  Packet p;
  p.reply = reply->get<bool>();
  for (auto it = body->begin(); it != body->end(); ++it) {
    // Keys and strings are C strings on the API side.
    if (it.key().find('\0') != std::string::npos) return std::nullopt;
    const Json& v = it.value();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      p.body.SetInt64(it.key(), v.get<std::int64_t>());
    } else if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      p.body.SetInt64(it.key(), static_cast<std::int64_t>(u));
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.find('\0') != std::string::npos) return std::nullopt;
      p.body.SetString(it.key(), s);
    } else {
      return std::nullopt;
    }
  }
  return p;
}

}  // namespace qirna::xpc::wire
