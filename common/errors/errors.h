// The error record the helper sends inside its events, and the two
// predefined errors of the client.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace qirna::errors {

// The kind of an error; empty means no particular kind.
using ErrType = std::string;
inline const ErrType ErrTypeAuthFail = "auth_fail";

struct VPNError {
  ErrType Type;
  std::string Err;

  // The error text: the message alone, without the kind.
  const std::string& Error() const { return Err; }
  // As a plain error value that keeps the kind.
  qirna::Error AsError() const { return qirna::Error(Type, Err); }

  friend bool operator==(const VPNError&, const VPNError&) = default;
};

// JSON: {"type": ..., "message": ...} in this order, both keys always
// written. Only the ordered form exists: plain JSON sorts its keys.
void to_json(nlohmann::ordered_json& j, const VPNError& e);
// Missing keys leave the field empty; a value that is not a text throws
// nlohmann::json::type_error.
void from_json(const nlohmann::json& j, VPNError& e);

inline const VPNError ErrAuthenticationFailed{ErrTypeAuthFail, "authentication failed"};
inline const VPNError ErrInvalidProfile{"", "invalid profile"};

}  // namespace qirna::errors
