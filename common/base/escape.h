// Text with escapes, in the styles this system writes: JSON strings in
// requests on the management socket, values in plain log lines, the text of
// log lines on a terminal, and the descriptions of XPC objects. A style is a table that says what
// each ASCII byte becomes, and how bytes past ASCII are read and which of them are escaped; one
// loop writes every style.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qirna::escape {

// What an entry of a style's ASCII table means besides a letter: the byte
// is written as it is, or by number. Any other entry is the letter written
// after a backslash ('n' for "\n").
inline constexpr char kAsIs = 0;
inline constexpr char kByNumber = 1;

// How a byte or code point escaped by number is written.
enum class Numbers : std::uint8_t {
  kJson,  // "\u00e9": four hex digits, for ASCII too
  kGo,    // "\x01" for ASCII and single bytes, "\u00e9" up to U+FFFF, "\U0001f600" past it
};

struct Style {
  std::array<char, 128> ascii;
  Numbers numbers;
  // False: each byte past ASCII is escaped by number, never read as UTF-8.
  bool utf8;
  // With utf8: a byte that does not start a valid sequence is written as
  // "\ufffd" instead of by number.
  bool replace_invalid;
  // With utf8: the valid code points past ASCII that are escaped by number;
  // the others are written as they are.
  bool (*escapes)(char32_t rune);
};

// A JSON string that a request may carry through any HTML-aware layer:
// "\"", "\\", "\b", "\f", "\n", "\r", "\t" by letter, other controls and
// "<", ">", "&", U+2028, U+2029 as "\u....", broken UTF-8 as U+FFFD.
extern const Style kJson;
// Printable text: letters, marks, numbers, punctuation, symbols and the
// ASCII space as they are; "\"", "\\", "\a", "\b", "\f", "\n", "\r", "\t",
// "\v" by letter; other code points by number ("\x7f", "\u00a0",
// "\U000e0001"); a byte that is not valid UTF-8 as "\x..".
extern const Style kPrintable;
// Printable text for a terminal, unquoted: as kPrintable, except that "\""
// and "\\" are written as they are. No byte that a terminal acts on (C0,
// DEL, C1, broken UTF-8) is written raw.
extern const Style kTerminal;
// Printable ASCII as it is, "\"", "\\", "\n", "\r", "\t" by letter, every
// other byte as "\x..", UTF-8 or not.
extern const Style kAsciiBytes;

// Appends `s` between double quotes, escaped as `style` says.
void AppendQuoted(std::string& out, std::string_view s, const Style& style);
std::string Quoted(std::string_view s, const Style& style);
// Appends `s` escaped as `style` says, without quotes.
void AppendEscaped(std::string& out, std::string_view s, const Style& style);

}  // namespace qirna::escape
