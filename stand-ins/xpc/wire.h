// The wire form of a message: one SOCK_SEQPACKET packet holding the JSON
// object {"reply": bool, "body": {...}}, body values int64 or strings.
// "reply" true asks the receiver to answer with one packet on the same
// connection; an answer travels with "reply" false.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "stand-ins/xpc/dictionary.h"

namespace qirna::xpc::wire {

// Larger packets are neither sent nor accepted.
inline constexpr std::size_t kMaxPacketSize = 64 * 1024;

struct Packet {
  bool reply = false;
  Dictionary body;
};

// None when the packet would exceed kMaxPacketSize. Bytes of a string that
// are not UTF-8 travel as U+FFFD: JSON text carries only Unicode.
std::optional<std::string> Encode(bool reply, const Dictionary& body);

// The one decoder of received packets, for every role: a client reading its
// service's answers and a listener reading its peers' requests both hand it
// the bytes of one packet exactly as they came. Safe on arbitrary bytes: it
// throws nothing and reads nothing beyond `bytes`. None for anything but
// exactly {"reply": bool, "body": {...}} with int64 or string values (keys
// and strings without NUL bytes), within kMaxPacketSize.
std::optional<Packet> Decode(std::string_view bytes);

}  // namespace qirna::xpc::wire
