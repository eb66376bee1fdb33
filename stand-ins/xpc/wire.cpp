// Encoding and strict decoding of message packets.
#include "stand-ins/xpc/wire.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>
#include <nlohmann/json.hpp>

namespace qirna::xpc::wire {
namespace {

using Json = nlohmann::ordered_json;

// Nesting that simdjson's parser takes: the packet's object, the body's,
// and the body's values. Anything deeper is refused by the parser itself.
constexpr std::size_t kMaxDepth = 3;

// A body value as the dictionary holds it; none for any other JSON value.
std::optional<Dictionary::Value> ValueOf(simdjson::dom::element value) {
  std::int64_t i = 0;
  std::string_view s;
  switch (value.type()) {
    case simdjson::dom::element_type::INT64:
      if (value.get_int64().get(i) != simdjson::SUCCESS) return std::nullopt;
      return i;
    case simdjson::dom::element_type::STRING:
      // Keys and strings are C strings on the API side.
      if (value.get_string().get(s) != simdjson::SUCCESS ||
          s.find('\0') != std::string_view::npos) {
        return std::nullopt;
      }
      return std::string(s);
    default:
      // Past int64 (UINT64), fractions and exponents (DOUBLE), and the rest.
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> Encode(bool reply, const Dictionary& body) {
  if (body.Count() > kMaxKeys) return std::nullopt;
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
  // One parser for each thread that decodes (a loop's, a fuzzer's), its
  // buffers kept for the next packet. simdjson reads a packet at several
  // hundred MB/s and checks every byte (UTF-8, the JSON grammar, nothing
  // after the object) without exceptions; a tree of the JSON library took
  // 300 µs for 64 KiB of strings, and searched its keys for each one it
  // inserted.
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p(kMaxPacketSize);
    // Fails only without memory; the first parse then tries again.
    [[maybe_unused]] auto ignored = p.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, kMaxDepth);
    return p;
  }();
  simdjson::dom::object packet;
  if (parser.parse(bytes.data(), bytes.size(), true).get(packet) != simdjson::SUCCESS ||
      packet.size() != 2) {
    return std::nullopt;
  }
  Packet p;
  bool seen_reply = false;
  simdjson::dom::object body;
  bool seen_body = false;
  for (const auto member : packet) {
    if (member.key == "reply" && !seen_reply) {
      seen_reply = member.value.get_bool().get(p.reply) == simdjson::SUCCESS;
      if (!seen_reply) return std::nullopt;
    } else if (member.key == "body" && !seen_body) {
      seen_body = member.value.get_object().get(body) == simdjson::SUCCESS;
      if (!seen_body) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // A repeated key counts each time: storing each member costs a search of
  // at most kMaxKeys keys.
  if (body.size() > kMaxKeys) return std::nullopt;
  for (const auto member : body) {
    if (member.key.find('\0') != std::string_view::npos) return std::nullopt;
    auto value = ValueOf(member.value);
    if (!value) return std::nullopt;
    p.body.Set(member.key, std::move(*value));
  }
  return p;
}

}  // namespace qirna::xpc::wire
