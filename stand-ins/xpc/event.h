// What a handler receives: a message dictionary, an error, or (on a listener)
// a new peer connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "stand-ins/xpc/dictionary.h"

namespace qirna::xpc {

class Connection;

enum class ErrorKind {
  // No listener, a peer refused (privileged flag), a cancelled connection,
  // or, for a listener's peer connection, the peer went away.
  ConnectionInvalid,
  // The service closed a client connection.
  ConnectionInterrupted,
  // A packet that is not a message (not JSON, wrong shape, too large) was
  // dropped, or a message could not be sent.
  MessageInvalid,
};

// "Connection invalid", "Connection interrupted", "Message invalid".
std::string_view ErrorText(ErrorKind kind);

enum class EventType { Dictionary, Error, Connection };

class Event {
 public:
  explicit Event(Dictionary message) : value_(std::move(message)) {}
  explicit Event(ErrorKind error) : value_(error) {}
  explicit Event(std::shared_ptr<Connection> connection) : value_(std::move(connection)) {}

  EventType Type() const;
  // Null / none when the event is of another type.
  const Dictionary* AsDictionary() const { return std::get_if<Dictionary>(&value_); }
  std::optional<ErrorKind> AsError() const;
  std::shared_ptr<Connection> AsConnection() const;

  // One line, e.g. <error: { count = 1, contents = "XPCErrorDescription" =>
  // <string: "Connection invalid"> }>; with `max_bytes`, only as much as
  // that of its start.
  std::string Description(std::size_t max_bytes = std::string::npos) const;

 private:
  std::variant<Dictionary, ErrorKind, std::shared_ptr<Connection>> value_;
};

}  // namespace qirna::xpc
