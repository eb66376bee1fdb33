// The escaping loop and the styles' tables.
#include "common/base/escape.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "common/base/utf8.h"

namespace qirna::escape {
namespace {

struct Named {
  char byte;
  char letter;
};

// Controls (and DEL when `del`) by number, then `by_number` by number and
// `named` by letter; everything else as it is.
constexpr std::array<char, 128> AsciiTable(std::initializer_list<Named> named,
                                           std::string_view by_number, bool del) {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kByNumber;
  if (del) table[0x7F] = kByNumber;
  for (const char c : by_number) table[static_cast<unsigned char>(c)] = kByNumber;
  for (const Named& n : named) table[static_cast<unsigned char>(n.byte)] = n.letter;
  return table;
}

struct RuneRange {
  char32_t first, last;
};

// Runs of non-ASCII code points that are not printable: controls, format
// characters, separators, surrogates, private use and unassigned.
constexpr RuneRange kNonPrintable[] = {
#include "common/base/nonprint.inc"
};

bool NotPrintable(char32_t r) {
  const auto it =
      std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), r,
                       [](char32_t v, const RuneRange& range) { return v < range.first; });
  return it != std::begin(kNonPrintable) && r <= std::prev(it)->last;
}

// The line and paragraph separators end a line in JavaScript.
bool LineSeparator(char32_t r) {
  return r == 0x2028 || r == 0x2029;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// A single byte that stands for no code point: an ASCII one, or one past
// ASCII that is not read as UTF-8.
void AppendByte(std::string& out, unsigned char c, Numbers numbers) {
  if (numbers == Numbers::kJson) {
    AppendHex(out, "\\u", c, 4);
  } else {
    AppendHex(out, "\\x", c, 2);
  }
}

void AppendRune(std::string& out, char32_t r, Numbers numbers) {
  if (numbers == Numbers::kGo && r > 0xFFFF) {
    AppendHex(out, "\\U", r, 8);
  } else {
    AppendHex(out, "\\u", r, 4);
  }
}

}  // namespace

const Style kJson = {
    AsciiTable(
        {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}},
        "<>&", /*del=*/false),
    Numbers::kJson,
    /*utf8=*/true,
    /*replace_invalid=*/true,
    LineSeparator,
};

const Style kPrintable = {
    AsciiTable({{'"', '"'},
                {'\\', '\\'},
                {'\a', 'a'},
                {'\b', 'b'},
                {'\f', 'f'},
                {'\n', 'n'},
                {'\r', 'r'},
                {'\t', 't'},
                {'\v', 'v'}},
               "", /*del=*/true),
    Numbers::kGo,
    /*utf8=*/true,
    /*replace_invalid=*/false,
    NotPrintable,
};

const Style kTerminal = {
    AsciiTable(
        {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}},
        "", /*del=*/true),
    Numbers::kGo,
    /*utf8=*/true,
    /*replace_invalid=*/false,
    NotPrintable,
};

const Style kAsciiBytes = {
    AsciiTable({{'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}}, "",
               /*del=*/true),
    Numbers::kGo,
    /*utf8=*/false,
    /*replace_invalid=*/false,
    nullptr,
};

void AppendEscaped(std::string& out, std::string_view s, const Style& style) {
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  // Copies what is written as it is up to `i`; the escape follows.
  const auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char entry = style.ascii[c];
      if (entry == kAsIs) {
        ++i;
        continue;
      }
      flush();
      if (entry == kByNumber) {
        AppendByte(out, c, style.numbers);
      } else {
        out += '\\';
        out += entry;
      }
      start = ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = style.utf8 ? DecodeRune(s, i, rune) : 0;
    if (n == 0) {
      flush();
      if (style.utf8 && style.replace_invalid) {
        out += "\\ufffd";
      } else {
        AppendByte(out, c, style.numbers);
      }
      start = ++i;
      continue;
    }
    if (style.escapes && style.escapes(rune)) {
      flush();
      AppendRune(out, rune, style.numbers);
      start = i + n;
    }
    i += n;
  }
  flush();
}

void AppendQuoted(std::string& out, std::string_view s, const Style& style) {
  out += '"';
  AppendEscaped(out, s, style);
  out += '"';
}

std::string Quoted(std::string_view s, const Style& style) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, style);
  return out;
}

}  // namespace qirna::escape
