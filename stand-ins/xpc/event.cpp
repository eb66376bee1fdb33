// Events handed to connection handlers, and their descriptions.
#include "stand-ins/xpc/event.h"

#include "stand-ins/xpc/connection.h"

namespace qirna::xpc {

// The return after the switch covers a value outside the three enumerators.
std::string_view ErrorText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ConnectionInvalid:
      return "Connection invalid";
    case ErrorKind::ConnectionInterrupted:
      return "Connection interrupted";
    case ErrorKind::MessageInvalid:
      return "Message invalid";
  }
  return "Unknown error";
}

EventType Event::Type() const {
  // The index follows the variant's alternative order: Dictionary, ErrorKind, connection pointer.
  // Reordering value_ breaks this mapping.
  switch (value_.index()) {
    case 0:
      return EventType::Dictionary;
    case 1:
      return EventType::Error;
    default:
      return EventType::Connection;
  }
}

std::optional<ErrorKind> Event::AsError() const {
  if (const auto* e = std::get_if<ErrorKind>(&value_)) return *e;
  return std::nullopt;
}

std::shared_ptr<Connection> Event::AsConnection() const {
  if (const auto* c = std::get_if<std::shared_ptr<Connection>>(&value_)) return *c;
  return nullptr;
}

std::string Event::Description(std::size_t max_bytes) const {
  if (const auto* d = AsDictionary()) return d->Description(max_bytes);
  std::string out;
  if (auto e = AsError()) {
    Dictionary error;
    error.SetString("XPCErrorDescription", ErrorText(*e));
    // An error is described as the dictionary it carries.
    out = "<error: " + error.Description().substr(std::string_view("<dictionary: ").size());
  } else {
    out = AsConnection()->Description();
  }
  // Unlike a dictionary's description, the whole text is built first and cut afterwards.
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace qirna::xpc
