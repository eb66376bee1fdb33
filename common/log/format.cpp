// Line forms of log records.
#include "common/log/format.h"

#include <array>
#include <iterator>

#include <fmt/format.h>

#include "common/base/escape.h"

namespace qirna::log::detail {
namespace {

// Each of these tables is indexed by the level's integer value, so all of them must list their six
// entries in the same order as Level.
constexpr std::array<std::string_view, 6> kPlainLevel = {"panic",   "fatal", "error",
                                                         "warning", "info",  "debug"};
constexpr std::array<std::string_view, 6> kTerminalLevel = {"PANIC", "FATAL", "ERROR",
                                                            "WARN",  "INFO",  "DEBUG"};
constexpr std::array<std::string_view, 6> kLevelColour = {"\x1b[31m", "\x1b[31m", "\x1b[31m",
                                                          "\x1b[33m", "\x1b[32m", "\x1b[34m"};
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

// Only these characters leave a value unquoted; a space, '=', '_' or any non-ASCII byte forces
// quoting.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatTime(const std::tm& t) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The modulo keeps an out-of-range tm_mon from indexing past the table.
  const auto month = kMonths[static_cast<std::size_t>(t.tm_mon) % 12];
  // March 9 at 14:05:07 gives "Mar  9 14:05:07". It always contains spaces and colons, so the
  // plain form always quotes the time.
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}", month, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string QuoteIfNeeded(std::string_view value) {
  bool bare = true;
  // An empty value stays bare, so its field is written as "key=" with nothing after it.
  for (unsigned char c : value) bare = bare && IsBareChar(c);
  if (bare) return std::string(value);
  return escape::Quoted(value, escape::kPrintable);
}

std::string FormatRecord(Level level, const std::tm& local, std::string_view message,
                         const std::map<std::string, std::string>& fields, bool terminal) {
  const auto lv = static_cast<std::size_t>(level);
  std::string out;
  out.reserve(64 + message.size());
  if (!terminal) {
    out += "time=";
    out += QuoteIfNeeded(FormatTime(local));
    out += " level=";
    out += kPlainLevel[lv];
    out += ' ';
    // An empty message leaves out msg= entirely rather than writing it empty.
    if (!message.empty()) {
      out += "msg=";
      out += QuoteIfNeeded(message);
      out += ' ';
    }
    // Fields come out in key order, since std::map keeps its keys sorted.
    for (const auto& [key, value] : fields) {
      // The prefix is shown only in the terminal form, ahead of the message; the plain form drops
      // it.
      if (key == "prefix") continue;
      out += key;
      out += '=';
      out += QuoteIfNeeded(value);
      out += ' ';
    }
  } else {
    const auto colour = kLevelColour[lv];
    // A grey bracketed time, then the level right-aligned in five columns in its colour; "INFO"
    // becomes " INFO".
    fmt::format_to(std::back_inserter(out), "{}[{}]{} {}{:>5}{}", kGrey, FormatTime(local), kReset,
                   colour, kTerminalLevel[lv], kReset);
    // Unquoted, but nothing of a record's text reaches the terminal raw:
    // a peer's text in a message must not set the title, clear the screen
    // or begin a line of its own.
    const auto text = [&out](std::string_view s) {
      escape::AppendEscaped(out, s, escape::kTerminal);
    };
    if (auto it = fields.find("prefix"); it != fields.end()) {
      fmt::format_to(std::back_inserter(out), " {}", kCyan);
      text(it->second);
      fmt::format_to(std::back_inserter(out), ":{}", kReset);
    }
    out += ' ';
    text(message);
    for (const auto& [key, value] : fields) {
      if (key == "prefix") continue;
      fmt::format_to(std::back_inserter(out), " {}", colour);
      text(key);
      fmt::format_to(std::back_inserter(out), "{}=", kReset);
      text(value);
    }
  }
  // Every record ends with a line feed, so the logger writes one complete line per record.
  out += '\n';
  return out;
}

std::string FileInfo(const std::source_location& loc) {
  const std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty() || loc.line() == 0) return "<?\?\?>:1";
  return fmt::format("{}:{}", BaseName(file), loc.line());
}

std::string FileName(const std::source_location& loc) {
  const std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty()) return "<?\?\?>";
  std::string_view base = BaseName(file);
  // Only the last extension is cut, so "a.b.cpp" becomes "a.b"; a name without a dot is kept
  // whole.
  if (const auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

}  // namespace qirna::log::detail
