// XPC dictionaries: typed getters and setters, replies and descriptions.
#include "stand-ins/xpc/dictionary.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "common/base/escape.h"

namespace qirna::xpc {

// The key is searched linearly. An existing key keeps its position and gets the new value, and a
// new key is appended, so entries stay in first-insertion order.
void Dictionary::Set(std::string_view key, Value value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace_back(std::string(key), std::move(value));
  }
}

void Dictionary::SetInt64(std::string_view key, std::int64_t value) {
  Set(key, value);
}

void Dictionary::SetString(std::string_view key, std::string_view value) {
  Set(key, std::string(value));
}

// The result is 0 both for a missing key and for a key holding a string, so neither can be told
// from a stored 0.
std::int64_t Dictionary::GetInt64(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) {
      const auto* i = std::get_if<std::int64_t>(&v);
      return i ? *i : 0;
    }
  }
  return 0;
}

std::optional<std::string> Dictionary::GetString(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    // A key that holds an int64 gives nullopt, just as a missing key does.
    if (k == key) {
      const auto* s = std::get_if<std::string>(&v);
      if (!s) return std::nullopt;
      return *s;
    }
  }
  return std::nullopt;
}

std::optional<Dictionary> Dictionary::CreateReply(const Dictionary& request) {
  // A reply is made only for a request marked as wanting one whose connection still exists. It
  // starts empty.
  if (!request.wants_reply_ || request.remote_.expired()) return std::nullopt;
  return Dictionary();
}

std::string QuoteForDescription(std::string_view s) {
  return escape::Quoted(s, escape::kAsciiBytes);
}

std::string Dictionary::Description(std::size_t max_bytes) const {
  std::string out = fmt::format("<dictionary: {{ count = {}, contents =", entries_.size());
  // Quotes no more of a text than can show: every byte of it takes at
  // least one byte of the description, so the part cut off would only
  // come after `max_bytes`.
  const auto quote = [&](std::string_view text) {
    // The budget left is max_bytes minus what is written, floored at zero by min. With max_bytes
    // 64 and 40 bytes written, at most 24 bytes of the text are quoted.
    escape::AppendQuoted(out, text.substr(0, max_bytes - std::min(max_bytes, out.size())),
                         escape::kAsciiBytes);
  };
  bool first = true;
  for (const auto& [k, v] : entries_) {
    // Once the budget is reached, no further entries are appended, though the count still gives
    // every entry.
    if (out.size() >= max_bytes) break;
    out += first ? " " : ", ";
    first = false;
    quote(k);
    out += " => ";
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out += fmt::format("<int64: {}>", *i);
    } else {
      out += "<string: ";
      quote(std::get<std::string>(v));
      out += ">";
    }
  }
  out += " }>";
  // The final cut keeps the result at max_bytes even if it lands inside an escape or drops the
  // closing " }>".
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace qirna::xpc
