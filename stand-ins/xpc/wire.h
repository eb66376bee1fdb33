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
// Members of one message's body, a repeated key counted each time. The
// start exchange's messages have two and four; a message with more is
// neither sent nor accepted, so that storing one costs a bounded number of
// key comparisons for each member.
inline constexpr std::size_t kMaxKeys = 64;

struct Packet {
  bool reply = false;
  Dictionary body;
};

// None when the packet would exceed kMaxPacketSize or the body has more
// than kMaxKeys keys. Bytes of a string that are not UTF-8 travel as
// U+FFFD: JSON text carries only Unicode.
std::optional<std::string> Encode(bool reply, const Dictionary& body);

// The one decoder of received packets, for every role: a client reading its
// service's answers and a listener reading its peers' requests both hand it
// the bytes of one packet exactly as they came. Safe on arbitrary bytes: it
// throws nothing and reads nothing beyond `bytes`. None for anything but
// exactly the JSON text {"reply": bool, "body": {...}} (each of the two
// once; no byte order mark, nothing after the object but white space) with
// int64 or string values (keys and strings without NUL bytes), at most
// kMaxKeys members in the body (a repeated key keeps its first place and its
// last value), within kMaxPacketSize. Takes time in proportion to the
// packet's size.
std::optional<Packet> Decode(std::string_view bytes);

}  // namespace qirna::xpc::wire
