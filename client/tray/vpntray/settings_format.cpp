// The settings file's INI text, read and written as Qt 6's QSettings does:
// its line splitting (quotes, continued lines, ";" comments), its key and
// section escapes (%XX, %UXXXX, "\" for "/"), its value escapes (\n, \xNN,
// octal, quotes, "," for lists) and its typed values ("@ByteArray(...)",
// "@String(...)", "@@" for a text that starts with "@").
#include "client/tray/vpntray/settings_format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>

namespace qirna::vpntray {
namespace {

constexpr std::size_t npos = std::string::npos;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char kHexDigits[] = "0123456789ABCDEF";

std::u16string ToU16(const QString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()),
                        static_cast<std::size_t>(s.size()));
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The characters that can end or change a line, as a table: the reader
// looks at every byte of a file whose profile line is up to half a
// megabyte long.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {'\n', '\r', '"', ';', '=', '\\'}) table[c] = true;
  return table;
}();
bool IsSpecial(char c) {
  return kSpecial[static_cast<unsigned char>(c)];
}

// Reads one logical line from `pos` on. A line ends at a line break
// outside quotes or at a ";" outside quotes (the rest is a comment); a
// backslash carries it over a line break. Blank and comment lines before
// it are skipped. False when no line is left.
bool ReadLine(std::string_view data, std::size_t& pos, std::size_t& start, std::size_t& end,
              std::size_t& equals) {
  const std::size_t size = data.size();
  bool in_quotes = false;
  equals = npos;
  start = pos;
  while (start < size && IsSpace(data[start])) ++start;

  std::size_t i = start;
  while (i < size) {
    while (i < size && !IsSpecial(data[i])) ++i;
    if (i == size) break;
    const char ch = data[i++];
    if (ch == '=') {
      if (!in_quotes && equals == npos) equals = i - 1;
    } else if (ch == '\n' || ch == '\r') {
      if (i == start + 1) {
        ++start;
      } else if (!in_quotes) {
        --i;
        break;
      }
    } else if (ch == '\\') {
      if (i < size) {
        const char c1 = data[i++];
        if (i < size) {
          const char c2 = data[i];
          if ((c1 == '\n' && c2 == '\r') || (c1 == '\r' && c2 == '\n')) ++i;
        }
      }
    } else if (ch == '"') {
      in_quotes = !in_quotes;
    } else {  // ';'
      if (i == start + 1) {
        while (i < size && data[i] != '\n' && data[i] != '\r') ++i;
        while (i < size && IsSpace(data[i])) ++i;
        start = i;
      } else if (!in_quotes) {
        --i;
        break;
      }
    }
  }
  pos = i;
  end = i;
  return end > start;
}

// A key or section name of the file: bytes as Latin-1, "\" for "/", %XX and
// %UXXXX for any other character.
std::u16string UnescapedKey(std::string_view key) {
  std::u16string out;
  out.reserve(key.size());
  std::size_t i = 0;
  while (i < key.size()) {
    const auto ch = static_cast<unsigned char>(key[i]);
    if (ch == '\\') {
      out += u'/';
      ++i;
      continue;
    }
    if (ch != '%' || i == key.size() - 1) {
      out += static_cast<char16_t>(ch);
      ++i;
      continue;
    }
    std::size_t digits = 2;
    std::size_t first = i + 1;
    if (key[i + 1] == 'U') {
      ++first;
      digits = 4;
    }
    if (first + digits > key.size()) {
      out += u'%';
      ++i;
      continue;
    }
    bool ok = false;
    const ushort code =
        QByteArray(key.data() + first, static_cast<qsizetype>(digits)).toUShort(&ok, 16);
    if (!ok) {
      out += u'%';
      ++i;
      continue;
    }
    out += static_cast<char16_t>(code);
    i = first + digits;
  }
  return out;
}

std::string EscapedKey(const std::u16string& key) {
  std::string out;
  for (const char16_t ch : key) {
    if (ch == u'/') {
      out += '\\';
    } else if ((ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') ||
               (ch >= u'0' && ch <= u'9') || ch == u'_' || ch == u'-' || ch == u'.') {
      out += static_cast<char>(ch);
    } else if (ch <= 0xFF) {
      out += '%';
      out += kHexDigits[ch / 16];
      out += kHexDigits[ch % 16];
    } else {
      out += "%U";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(ch >> shift) & 0xF];
    }
  }
  return out;
}

// A key as QSettings takes it: no "/" at either end, none doubled.
std::u16string NormalizedKey(std::string_view utf8) {
  const std::u16string key =
      ToU16(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
  std::u16string out;
  for (const char16_t ch : key) {
    if (ch == u'/' && (out.empty() || out.back() == u'/')) continue;
    out += ch;
  }
  if (!out.empty() && out.back() == u'/') out.pop_back();
  return out;
}

void ChopTrailingSpaces(QString& s, qsizetype limit) {
  qsizetype n = s.size() - 1;
  while (n >= limit && (s.at(n) == u' ' || s.at(n) == u'\t')) s.truncate(n--);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The character a named escape (\n, \", ...) stands for; 0 for none.
char NamedEscape(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
      return c;
    default:
      return 0;
  }
}

// The text of a value; none for a list (an unquoted "," in it).
std::optional<QString> UnescapedValue(std::string_view str) {
  const std::size_t size = str.size();
  bool is_list = false;
  bool in_quotes = false;
  bool quoted = false;
  QString result;
  result.reserve(static_cast<qsizetype>(size));
  QStringDecoder utf8(QStringDecoder::Utf8);
  std::size_t i = 0;

  const auto skip_spaces = [&] {
    while (i < size && (str[i] == ' ' || str[i] == '\t')) ++i;
  };
  // A \x escape's digits; false at the end of the value.
  const auto hex_escape = [&]() -> bool {
    std::uint32_t value = 0;
    while (i < size) {
      char ch = str[i];
      if (ch >= 'a') ch = static_cast<char>(ch - ('a' - 'A'));
      if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) {
        result += QChar(static_cast<char16_t>(value));
        return true;
      }
      value = (value << 4) + static_cast<std::uint32_t>(ch <= '9' ? ch - '0' : ch - 'A' + 10);
      ++i;
    }
    result += QChar(static_cast<char16_t>(value));
    return false;
  };
  const auto oct_escape = [&](std::uint32_t value) -> bool {
    while (i < size) {
      const char ch = str[i];
      if (ch < '0' || ch > '7') {
        result += QChar(static_cast<char16_t>(value));
        return true;
      }
      value = (value << 3) + static_cast<std::uint32_t>(ch - '0');
      ++i;
    }
    result += QChar(static_cast<char16_t>(value));
    return false;
  };

  skip_spaces();
  qsizetype chop_limit = result.size();
  bool at_end = false;  // left early: trailing blanks are kept
  while (i < size && !at_end) {
    const char c = str[i];
    if (c == '\\') {
      ++i;
      if (i >= size) {
        at_end = true;
        break;
      }
      const char ch = str[i++];
      if (const char named = NamedEscape(ch)) {
        result += QLatin1Char(named);
        chop_limit = result.size();
        continue;
      }
      if (ch == 'x') {
        if (i >= size) {
          at_end = true;
          break;
        }
        if (IsHexDigit(str[i])) {
          at_end = !hex_escape();
          chop_limit = result.size();
          continue;
        }
      } else if (ch >= '0' && ch <= '7') {
        at_end = !oct_escape(static_cast<std::uint32_t>(ch - '0'));
        chop_limit = result.size();
        continue;
      } else if (ch == '\n' || ch == '\r') {
        if (i < size) {
          const char ch2 = str[i];
          if ((ch2 == '\n' || ch2 == '\r') && ch2 != ch) ++i;
        }
      }
      // Any other escaped character is dropped.
      chop_limit = result.size();
    } else if (c == '"') {
      ++i;
      quoted = true;
      in_quotes = !in_quotes;
      if (!in_quotes) {
        skip_spaces();
        chop_limit = result.size();
      }
    } else if (c == ',' && !in_quotes) {
      if (!quoted) ChopTrailingSpaces(result, chop_limit);
      is_list = true;
      result.clear();
      quoted = false;
      ++i;
      skip_spaces();
      chop_limit = result.size();
    } else {
      std::size_t j = i + 1;
      while (j < size && str[j] != '\\' && str[j] != '"' && str[j] != ',') ++j;
      // Decoded straight into the result: a run can be one character long
      // between two escapes, thousands of times in a line.
      const QByteArrayView run(str.data() + i, static_cast<qsizetype>(j - i));
      const qsizetype at = result.size();
      result.resize(at + utf8.requiredSpace(run.size()));
      const QChar* end = utf8.appendToBuffer(result.data() + at, run);
      result.truncate(end - result.constData());
      i = j;
    }
  }
  if (is_list) return std::nullopt;
  if (!at_end && !quoted) ChopTrailingSpaces(result, chop_limit);
  return result;
}

// Qt's count of the arguments of "@Rect(...)" and its kind, from `open`.
qsizetype ArgumentCount(const QString& s, qsizetype open) {
  qsizetype count = 0;
  for (qsizetype i = open + 1; i < s.size(); ++i)
    if (s.at(i) == u' ' || s.at(i) == u')') ++count;
  return count;
}

// What a value's text stands for; none for "@Invalid()".
std::optional<SettingValue> Typed(const QString& s) {
  if (s.startsWith(u'@')) {
    if (s.endsWith(u')')) {
      if (s.startsWith(QLatin1String("@ByteArray("))) {
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(s.size() - 12));
        for (const QChar ch : QStringView(s).sliced(11).chopped(1))
          bytes += ch.unicode() > 0xFF ? '?' : static_cast<char>(ch.unicode());
        return SettingValue{SettingValue::Kind::Bytes, std::move(bytes)};
      }
      if (s.startsWith(QLatin1String("@String(")))
        return SettingValue::Text(s.sliced(8).chopped(1).toUtf8().toStdString());
      if (s == QLatin1String("@Invalid()")) return std::nullopt;
      // Serialised Qt types, which Qt writes only for types that have no
      // text of their own; kept, but not decoded.
      if (s.startsWith(QLatin1String("@Variant(")) || s.startsWith(QLatin1String("@DateTime(")))
        return SettingValue{};
      if ((s.startsWith(QLatin1String("@Rect(")) && ArgumentCount(s, 5) == 4) ||
          (s.startsWith(QLatin1String("@Size(")) && ArgumentCount(s, 5) == 2) ||
          (s.startsWith(QLatin1String("@Point(")) && ArgumentCount(s, 6) == 2))
        return SettingValue{};
    }
    if (s.startsWith(QLatin1String("@@")))
      return SettingValue::Text(s.sliced(1).toUtf8().toStdString());
  }
  return SettingValue::Text(s.toUtf8().toStdString());
}

std::optional<SettingValue> Decoded(std::string_view raw) {
  const std::optional<QString> text = UnescapedValue(raw);
  if (!text) return SettingValue{};  // a list
  return Typed(*text);
}

// The value's text in the file.
std::string Encoded(const SettingValue& value) {
  QString s;
  if (value.kind == SettingValue::Kind::Bytes) {
    s = QLatin1String("@ByteArray(") +
        QString::fromLatin1(value.data.data(), static_cast<qsizetype>(value.data.size())) + u')';
  } else {
    s = QString::fromUtf8(value.data.data(), static_cast<qsizetype>(value.data.size()));
    if (s.contains(QChar::Null))
      s = QLatin1String("@String(") + s + u')';
    else if (s.startsWith(u'@'))
      s.prepend(u'@');
  }

  // Bytes stay single bytes (escaped past 0x7E); texts are UTF-8.
  const bool utf8 =
      !(s.startsWith(QLatin1String("@ByteArray(")) || s.startsWith(QLatin1String("@Variant(")));
  QStringEncoder to_utf8(QStringEncoder::Utf8);
  std::string out;
  out.reserve(static_cast<std::size_t>(s.size()) * 2);
  bool needs_quotes = false;
  bool escape_next_if_digit = false;  // after \0 and \xNN, so that no digit joins them
  const auto hex = [&out](char16_t ch) {
    out += "\\x";
    out += QByteArray::number(ch, 16).toStdString();
  };
  for (const QChar qc : s) {
    const char16_t ch = qc.unicode();
    if (ch == u';' || ch == u',' || ch == u'=') needs_quotes = true;
    if (escape_next_if_digit && ch < 0x80 && IsHexDigit(static_cast<char>(ch))) {
      hex(ch);
      continue;
    }
    escape_next_if_digit = false;
    switch (ch) {
      case u'\0':
        out += "\\0";
        escape_next_if_digit = true;
        break;
      case u'\a':
        out += "\\a";
        break;
      case u'\b':
        out += "\\b";
        break;
      case u'\f':
        out += "\\f";
        break;
      case u'\n':
        out += "\\n";
        break;
      case u'\r':
        out += "\\r";
        break;
      case u'\t':
        out += "\\t";
        break;
      case u'\v':
        out += "\\v";
        break;
      case u'"':
      case u'\\':
        out += '\\';
        out += static_cast<char>(ch);
        break;
      default:
        if (ch <= 0x1F || (ch >= 0x7F && !utf8)) {
          hex(ch);
          escape_next_if_digit = true;
        } else if (utf8 && ch >= 0x7F) {
          const QByteArray bytes = to_utf8(QStringView(&qc, 1));
          out.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  if (needs_quotes || (!out.empty() && (out.front() == ' ' || out.back() == ' ')))
    out = '"' + out + '"';
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string_view Trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

SettingsText::SettingsText(std::string text) : text_(std::move(text)) {
  Parse();
}

void SettingsText::Parse() {
  sections_.assign(1, Section{u"", true});  // the lines before any header
  lines_.clear();
  const std::string_view data(text_);
  std::size_t pos = data.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  std::size_t start = 0, end = 0, equals = 0;
  while (ReadLine(data, pos, start, end, equals)) {
    const std::string_view line = data.substr(start, end - start);
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close == npos) close = line.size();
      const std::string_view name = Trimmed(line.substr(1, close - 1));
      Section section;
      if (EqualsIgnoringCase(name, "general")) {
        section.general = true;
      } else {
        if (EqualsIgnoringCase(name, "%general")) {
          for (const char c : name.substr(1)) section.name += static_cast<unsigned char>(c);
        } else {
          section.name = UnescapedKey(name);
        }
        section.name += u'/';
      }
      sections_.push_back(std::move(section));
      lines_.push_back(Line{start, end, npos, sections_.size() - 1, true, {}});
      continue;
    }
    Line entry{start, end, equals, sections_.size() - 1, false, {}};
    if (equals != npos) {
      std::size_t key_end = equals;
      while (key_end > start && (data[key_end - 1] == ' ' || data[key_end - 1] == '\t')) --key_end;
      entry.key = sections_.back().name + UnescapedKey(data.substr(start, key_end - start));
    }
    lines_.push_back(std::move(entry));
  }
}

const std::u16string* SettingsText::Group(const std::u16string& key) const {
  // QSettings reads a key in a group from the one section with the
  // greatest name not after the key, when that name begins the key.
  const std::u16string* group = nullptr;
  for (const Section& s : sections_)
    if (!s.general && s.name <= key && (!group || s.name > *group)) group = &s.name;
  return group && key.starts_with(*group) ? group : nullptr;
}

std::vector<const SettingsText::Line*> SettingsText::Entries(const std::u16string& key) const {
  // A plain key is read from the general section only.
  const std::u16string* group = nullptr;
  if (key.find(u'/') != npos) {
    group = Group(key);
    if (!group) return {};
  }
  std::vector<const Line*> found;
  for (const Line& line : lines_) {
    if (line.header || line.equals == npos || line.key != key) continue;
    const Section& s = sections_[line.section];
    if (group ? (!s.general && s.name == *group) : s.general) found.push_back(&line);
  }
  return found;
}

std::optional<SettingValue> SettingsText::Find(std::string_view key) const {
  const auto entries = Entries(NormalizedKey(key));
  if (entries.empty()) return std::nullopt;
  const Line& last = *entries.back();  // a later entry overrides an earlier one
  return Decoded(std::string_view(text_).substr(last.equals + 1, last.end - last.equals - 1));
}

std::size_t SettingsText::InsertionPoint(const std::u16string& key, std::string& prefix,
                                         std::string& suffix, std::u16string& written_key) const {
  // The section the entry belongs in: the general one, or the group's.
  const std::size_t slash = key.find(u'/');
  std::u16string group;
  if (slash != npos) {
    // The section it is read from, else a new one named by its first part,
    // as Qt writes it.
    const std::u16string* found = Group(key);
    group = found ? *found : key.substr(0, slash + 1);
  }
  written_key = key.substr(group.size());
  const auto belongs = [&](const Section& s) {
    return group.empty() ? s.general : (!s.general && s.name == group);
  };

  // After the last line of the first block of that section.
  std::optional<std::size_t> block;
  const Line* last = nullptr;
  for (const Line& line : lines_) {
    if (!belongs(sections_[line.section])) continue;
    if (!block) block = line.section;
    if (line.section == *block) last = &line;
  }
  if (last) {
    // Past the rest of its physical line (a comment) and its line break.
    std::size_t at = last->end;
    while (at < text_.size() && text_[at] != '\n' && text_[at] != '\r') ++at;
    if (at == text_.size()) {
      prefix = "\n";
      return at;
    }
    if (text_[at] == '\r' && at + 1 < text_.size() && text_[at + 1] == '\n') ++at;
    return at + 1;
  }

  if (group.empty()) {
    // A new general section comes first, as Qt writes it.
    const std::size_t at =
        std::string_view(text_).starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    prefix = "[General]\n";
    if (at < text_.size()) suffix = "\n";
    return at;
  }
  // A new group section at the end.
  if (!text_.empty()) prefix = text_.ends_with('\n') || text_.ends_with('\r') ? "\n" : "\n\n";
  // A group named "general" in any case is marked, as Qt marks it, so that
  // it is not taken for the general section.
  const std::string name = EscapedKey(group.substr(0, group.size() - 1));
  prefix += "[" + (EqualsIgnoringCase(name, "general") ? std::string("%General") : name) + "]\n";
  return text_.size();
}

bool SettingsText::Set(std::string_view key, const SettingValue& value) {
  const std::u16string k = NormalizedKey(key);
  if (k.empty() || value.kind == SettingValue::Kind::Other) return false;
  const auto entries = Entries(k);
  const std::string_view data(text_);
  if (!entries.empty()) {
    const Line& last = *entries.back();
    if (Decoded(data.substr(last.equals + 1, last.end - last.equals - 1)) == value) return false;
  }

  // Edits from the back, so that the offsets before each stay valid.
  struct Edit {
    std::size_t from, to;
    std::string text;
  };
  std::vector<Edit> edits;
  if (!entries.empty()) {
    const Line& last = *entries.back();
    edits.push_back({last.equals + 1, last.end, Encoded(value)});
    // Earlier entries of the key would only be overridden: they go.
    for (std::size_t i = entries.size() - 1; i-- > 0;) {
      std::size_t to = entries[i]->end;
      while (to < data.size() && data[to] != '\n' && data[to] != '\r') ++to;
      if (to < data.size() && data[to] == '\r' && to + 1 < data.size() && data[to + 1] == '\n')
        ++to;
      if (to < data.size()) ++to;
      edits.push_back({entries[i]->start, to, {}});
    }
  } else {
    std::string prefix, suffix;
    std::u16string written_key;
    const std::size_t at = InsertionPoint(k, prefix, suffix, written_key);
    edits.push_back(
        {at, at, prefix + EscapedKey(written_key) + "=" + Encoded(value) + "\n" + suffix});
  }
  for (const Edit& e : edits) text_.replace(e.from, e.to - e.from, e.text);
  Parse();
  return true;
}

}  // namespace qirna::vpntray
