// The settings file's text: the INI dialect that Qt's QSettings writes on
// Linux, which earlier versions of the client left in users' settings files.
// Values read as Qt reads them; values are written as Qt writes them, so
// that Qt reads them back the same. Only the entries that a write sets are
// touched: every other line, section, comment and blank keeps its bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qirna::vpntray {

// A value as the settings file holds it.
struct SettingValue {
  enum class Kind {
    Text,   // a string; `data` is UTF-8
    Bytes,  // "@ByteArray(...)"; `data` holds the bytes
    Other,  // anything else Qt knows (lists, geometry, "@Variant(...)")
  };
  Kind kind = Kind::Other;
  std::string data;

  static SettingValue Text(std::string_view utf8) { return {Kind::Text, std::string(utf8)}; }
  static SettingValue Bytes(std::string_view bytes) { return {Kind::Bytes, std::string(bytes)}; }
  friend bool operator==(const SettingValue&, const SettingValue&) = default;
};

class SettingsText final {
 public:
  // The file's bytes, kept as they are; an empty text is an empty file.
  explicit SettingsText(std::string text = {});

  // The value of the key (UTF-8; "group/key" for a key in a group), as
  // QSettings::value would find it in this text; none when absent.
  std::optional<SettingValue> Find(std::string_view key) const;

  // Stores a Text or Bytes value under the key. False, and nothing changes,
  // when the key holds that value already. An earlier entry of the key is
  // rewritten in place; a new key goes to the end of its section.
  bool Set(std::string_view key, const SettingValue& value);

  const std::string& Text() const { return text_; }

 private:
  struct Section {
    std::u16string name;  // "group/"; empty for the general section
    bool general = false;
  };
  struct Line {
    std::size_t start = 0;  // the logical line, as the reader splits it
    std::size_t end = 0;
    std::size_t equals = std::string::npos;  // its '=', npos for a header or a line without
    std::size_t section = 0;
    bool header = false;
    std::u16string key;  // the full key of an entry
  };

  void Parse();
  // The section of a key in a group; none when no section holds it.
  const std::u16string* Group(const std::u16string& key) const;
  // The entries QSettings looks at for the key, in file order.
  std::vector<const Line*> Entries(const std::u16string& key) const;
  // Where a new entry of the key goes: the offset, and the text of the key
  // as written in its section; `prefix` is what must come before the entry
  // (a line break, a section header).
  std::size_t InsertionPoint(const std::u16string& key, std::string& prefix, std::string& suffix,
                             std::u16string& written_key) const;

  std::string text_;
  std::vector<Section> sections_;
  std::vector<Line> lines_;
};

}  // namespace qirna::vpntray
