// The process-wide levelled logger: six logging operations and a level setter.
//
//   log::Info("connect status: ", status);
//   log::Debug("startInfo: ", path, "<redacted>");
//
// Each operation records the file and line of the statement that called it.
// The level test comes first and is one atomic byte load: a call below the
// level computes no value's text form and builds no record.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base/error.h"
#include "common/log/text.h"

namespace qirna::log {

// Lower numbers are more severe; a record is written when its level is at
// most the logger's level.
enum class Level : std::uint8_t { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5 };

// Sets the level from a name in any letter case; an unknown name sets info.
void SetLogLevel(std::string_view name);
Level GetLogLevel();

// What log::Panic throws: the record it wrote.
class PanicRecord : public std::runtime_error {
 public:
  PanicRecord(Level level, std::string message, std::map<std::string, std::string> fields,
              std::chrono::system_clock::time_point time)
      : std::runtime_error(message),
        level_(level),
        message_(std::move(message)),
        fields_(std::move(fields)),
        time_(time) {}
  Level level() const { return level_; }
  const std::string& message() const { return message_; }
  const std::map<std::string, std::string>& fields() const { return fields_; }
  std::chrono::system_clock::time_point time() const { return time_; }

 private:
  Level level_;
  std::string message_;
  std::map<std::string, std::string> fields_;
  std::chrono::system_clock::time_point time_;
};

namespace detail {

extern std::atomic<std::uint8_t> g_level;

inline bool Enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= g_level.load(std::memory_order_relaxed);
}

// A value passed to a logging call, not yet turned into text.
struct Value {
  const void* object = nullptr;
  void (*append)(std::string&, const void*) = nullptr;
  bool text = false;  // texts are joined without a separating space
};

template <class T>
void AppendErased(std::string& out, const void* object) {
  AppendText(out, *static_cast<const T*>(object));
}

template <class T>
Value MakeValue(const T& v) {
  using U = std::decay_t<T>;
  return Value{&v, &AppendErased<T>, IsText<U>};
}

// The first value of a call; its conversion captures the caller's location.
struct First {
  template <class T>
  First(const T& v, std::source_location loc = std::source_location::current())
      : value(MakeValue(v)), location(loc) {}
  Value value;
  std::source_location location;
};

enum class Form { Joined, List };

void Write(Level level, Form form, const std::source_location& loc, const Value* values,
           std::size_t count);
[[noreturn]] void ExitFatal();

template <class... Rest>
void Log(Level level, Form form, const First& first, const Rest&... rest) {
  const Value values[] = {first.value, MakeValue(rest)...};
  Write(level, form, first.location, values, 1 + sizeof...(Rest));
}

}  // namespace detail

template <class... Rest>
void Debug(detail::First first, const Rest&... rest) {
  if (detail::Enabled(Level::Debug)) detail::Log(Level::Debug, detail::Form::List, first, rest...);
}
inline void Debug(std::source_location loc = std::source_location::current()) {
  if (detail::Enabled(Level::Debug))
    detail::Write(Level::Debug, detail::Form::List, loc, nullptr, 0);
}

template <class... Rest>
void Info(detail::First first, const Rest&... rest) {
  if (detail::Enabled(Level::Info)) detail::Log(Level::Info, detail::Form::Joined, first, rest...);
}
inline void Info(std::source_location loc = std::source_location::current()) {
  if (detail::Enabled(Level::Info))
    detail::Write(Level::Info, detail::Form::Joined, loc, nullptr, 0);
}

template <class... Rest>
void Warn(detail::First first, const Rest&... rest) {
  if (detail::Enabled(Level::Warn)) detail::Log(Level::Warn, detail::Form::Joined, first, rest...);
}
inline void Warn(std::source_location loc = std::source_location::current()) {
  if (detail::Enabled(Level::Warn))
    detail::Write(Level::Warn, detail::Form::Joined, loc, nullptr, 0);
}

template <class... Rest>
void Error(detail::First first, const Rest&... rest) {
  if (detail::Enabled(Level::Error))
    detail::Log(Level::Error, detail::Form::Joined, first, rest...);
}
inline void Error(std::source_location loc = std::source_location::current()) {
  if (detail::Enabled(Level::Error))
    detail::Write(Level::Error, detail::Form::Joined, loc, nullptr, 0);
}

// Writes the record and ends the process at once with status 1: no exit
// handler runs. At level panic it writes nothing and returns.
template <class... Rest>
void Fatal(detail::First first, const Rest&... rest) {
  if (!detail::Enabled(Level::Fatal)) return;
  detail::Log(Level::Fatal, detail::Form::Joined, first, rest...);
  detail::ExitFatal();
}
inline void Fatal(std::source_location loc = std::source_location::current()) {
  if (!detail::Enabled(Level::Fatal)) return;
  detail::Write(Level::Fatal, detail::Form::Joined, loc, nullptr, 0);
  detail::ExitFatal();
}

// Writes the record at any level, then throws it as a PanicRecord.
template <class... Rest>
[[noreturn]] void Panic(detail::First first, const Rest&... rest) {
  detail::Log(Level::Panic, detail::Form::Joined, first, rest...);
  // Write() throws for panic records; this is never reached.
  std::terminate();
}
[[noreturn]] inline void Panic(std::source_location loc = std::source_location::current()) {
  detail::Write(Level::Panic, detail::Form::Joined, loc, nullptr, 0);
  std::terminate();
}

}  // namespace qirna::log
