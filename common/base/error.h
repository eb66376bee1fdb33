// Errors as values: the message text a caller logs or shows, and, for the
// helper's own error records, the error's kind.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace qirna {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that carries a kind is a VPN error record (see common/errors).
  Error(std::string type, std::string message)
      : message_(std::move(message)), type_(std::move(type)) {}

  // The error's text, as a user or a log record sees it.
  const std::string& Message() const { return message_; }
  // The kind of a VPN error record; none for a plain error.
  const std::optional<std::string>& Type() const { return type_; }

  // Wraps this error's text behind a context prefix: "read profile: " + text.
  Error Prefixed(std::string_view prefix) const {
    Error e = *this;
    e.message_.insert(0, prefix);
    return e;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<std::string> type_;
};

template <class T>
using Result = std::expected<T, Error>;

// The error branch of a Result: `return Fail("invalid profile");`
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(std::in_place, std::move(message));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace qirna
