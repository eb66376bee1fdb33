// An XPC dictionary: text keys with 64-bit integer or string values, in the
// order they were first set. A dictionary received from a peer also knows the
// connection it came on and whether the sender waits for a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qirna::xpc {

class Connection;

class Dictionary {
 public:
  using Value = std::variant<std::int64_t, std::string>;

  Dictionary() = default;

  void SetInt64(std::string_view key, std::int64_t value);
  void SetString(std::string_view key, std::string_view value);
  void Set(std::string_view key, Value value);

  // A missing key or a value of the other type reads as 0 / none.
  std::int64_t GetInt64(std::string_view key) const;
  std::optional<std::string> GetString(std::string_view key) const;

  std::size_t Count() const { return entries_.size(); }
  const std::vector<std::pair<std::string, Value>>& Entries() const { return entries_; }

  // One line, values quoted and escaped:
  // <dictionary: { count = 1, contents = "type" => <int64: 1> }>
  // With `max_bytes`, only as much as that of its start: what is cut costs
  // nothing, however long the values.
  std::string Description(std::size_t max_bytes = std::string::npos) const;

  // The connection this dictionary arrived on; null for one made locally.
  std::shared_ptr<Connection> RemoteConnection() const { return remote_.lock(); }

  // An empty dictionary to send back on RemoteConnection(); none when the
  // request was made locally or its sender waits for no reply.
  static std::optional<Dictionary> CreateReply(const Dictionary& request);

 private:
  friend class Connection;

  std::vector<std::pair<std::string, Value>> entries_;
  std::weak_ptr<Connection> remote_;
  bool wants_reply_ = false;
};

// The text `s` as descriptions show it: in double quotes, with quotes,
// backslashes and every byte outside printable ASCII escaped, so that a
// description is always one line.
std::string QuoteForDescription(std::string_view s);

}  // namespace qirna::xpc
