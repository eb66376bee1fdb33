// The settings file's text against Qt 6's own QSettings, both ways: what Qt
// writes reads the same here, what is written here Qt reads the same (and,
// for a new file, byte for byte as Qt writes it), for the values the client
// stores, awkward texts, every byte value, keys Qt escapes, and random
// value texts; entries nobody set keep their bytes across a write.
#include "client/tray/vpntray/settings_format.h"

#include <QSettings>
#include <QString>
#include <QVariant>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testing/scratch_dir.h"

namespace qirna::vpntray {

// For messages: found by argument-dependent lookup.
void PrintTo(const SettingValue& v, std::ostream* out) {
  *out << (v.kind == SettingValue::Kind::Text    ? "Text"
           : v.kind == SettingValue::Kind::Bytes ? "Bytes"
                                                 : "Other")
       << " " << ::testing::PrintToString(v.data);
}

namespace {

using Kind = SettingValue::Kind;

QString Q(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

std::string AllByteValues() {
  std::string out;
  for (int i = 0; i < 256; ++i) out += static_cast<char>(i);
  return out;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// What QSettings gives for a value, in this file's terms.
std::optional<SettingValue> FromQt(const QVariant& v) {
  if (!v.isValid()) return std::nullopt;
  if (v.typeId() == QMetaType::QString) return SettingValue::Text(v.toString().toStdString());
  if (v.typeId() == QMetaType::QByteArray)
    return SettingValue::Bytes(v.toByteArray().toStdString());
  return SettingValue{};
}

QVariant ToQt(const SettingValue& v) {
  if (v.kind == Kind::Bytes)
    return QByteArray(v.data.data(), static_cast<qsizetype>(v.data.size()));
  return Q(v.data);
}

class SettingsFormatTest : public ::testing::Test {
 protected:
  // Each file is new: QSettings keeps what it read of a path.
  std::string NewPath() { return dir_.PathOf("s" + std::to_string(count_++) + ".conf"); }

  // The file QSettings writes for these values, set in this order.
  std::string QtWrites(const std::vector<std::pair<std::string, QVariant>>& values) {
    const std::string path = NewPath();
    {
      QSettings qt(Q(path), QSettings::IniFormat);
      for (const auto& [key, value] : values) qt.setValue(Q(key), value);
      qt.sync();
      EXPECT_EQ(qt.status(), QSettings::NoError);
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // What QSettings reads for the key from the text.
  std::optional<SettingValue> QtReads(const std::string& text, const std::string& key) {
    const std::string path = dir_.Write("s" + std::to_string(count_++) + ".conf", text);
    QSettings qt(Q(path), QSettings::IniFormat);
    return FromQt(qt.value(Q(key)));
  }

  const testing::ScratchDir dir_;
  int count_ = 0;
};

struct Case {
  const char* name;
  std::string key;
  SettingValue value;
};

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"version", "ProductVersion", SettingValue::Text("1.0.1")},
      {"empty text", "Text", SettingValue::Text("")},
      {"text like bytes", "Text", SettingValue::Text("@ByteArray(abc)")},
      {"text at sign", "Text", SettingValue::Text("@x")},
      {"text at at", "Text", SettingValue::Text("@@x")},
      {"text specials", "Text", SettingValue::Text("a=b; c\n[d]\r\t\"q\" back\\slash")},
      {"text blanks and comma", "Text", SettingValue::Text(" lead, trail ")},
      {"text list-like", "Text", SettingValue::Text("a,b,c")},
      {"text non-ASCII", "Text", SettingValue::Text("Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80")},
      {"text controls", "Text", SettingValue::Text(Bytes({1, '1', 0x1F, 'f', 0x7F, 'x'}))},
      {"text NUL", "Text", SettingValue::Text(Bytes({'a', 0, '7', 'b'}))},
      {"text number", "Count", SettingValue::Text("-2147483648")},
      {"empty bytes", "ProfileData", SettingValue::Bytes("")},
      {"every byte", "ProfileData", SettingValue::Bytes(AllByteValues())},
      {"every byte backwards", "ProfileData",
       SettingValue::Bytes(std::string(AllByteValues().rbegin(), AllByteValues().rend()))},
      {"digits after escapes", "ProfileData",
       SettingValue::Bytes(Bytes({0, '7', 1, 'a', 'F', 0x7F, '0', 0xFF, 'e', '9', 0}))},
      {"sealed profile", "ProfileData", SettingValue::Bytes(RandomBytes(131072, 7))},
      {"ascii bytes", "ProfileData", SettingValue::Bytes("plain; text, = \"x\"")},
      {"key with blank", "a b", SettingValue::Text("v")},
      {"key with specials", "a;b=c%d[e]", SettingValue::Text("v")},
      {"key Latin-1", "Z\xC3\xBCrich", SettingValue::Text("v")},
      {"key past Latin-1", "\xCE\xA9\xE2\x82\xAC", SettingValue::Text("v")},
      {"key backslash", "a\\b", SettingValue::Text("v")},
      {"key general", "General", SettingValue::Text("v")},
      {"key in group", "grp/key", SettingValue::Bytes(AllByteValues())},
      {"key in nested group", "grp/sub/key", SettingValue::Text("v")},
      {"key in group General", "General/key", SettingValue::Text("v")},
  };
  return cases;
}

TEST_F(SettingsFormatTest, WhatQtWritesReadsTheSame) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = QtWrites({{c.key, ToQt(c.value)}});
    EXPECT_EQ(SettingsText(text).Find(c.key), c.value) << text.substr(0, 200);
  }
}

TEST_F(SettingsFormatTest, WhatIsWrittenQtReadsTheSameAndWritesAlike) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    SettingsText ours;
    ASSERT_TRUE(ours.Set(c.key, c.value));
    EXPECT_EQ(QtReads(ours.Text(), c.key), c.value);
    EXPECT_EQ(ours.Text(), QtWrites({{c.key, ToQt(c.value)}}));
    EXPECT_EQ(ours.Find(c.key), c.value);
  }
}

// The file earlier versions left: Qt's, with both keys, read and then
// changed here; Qt reads the change.
TEST_F(SettingsFormatTest, AFileQtWroteForTheClientLoadsAndTakesChanges) {
  const std::string sealed = RandomBytes(13000, 1);
  const std::string text = QtWrites(
      {{"ProductVersion", Q("1.0.1")}, {"ProfileData", QByteArray::fromStdString(sealed)}});
  ASSERT_TRUE(text.starts_with("[General]\nProductVersion=1.0.1\nProfileData=\"@ByteArray("));
  SettingsText settings(text);
  EXPECT_EQ(settings.Find("ProductVersion"), SettingValue::Text("1.0.1"));
  EXPECT_EQ(settings.Find("ProfileData"), SettingValue::Bytes(sealed));

  const std::string other = RandomBytes(20000, 2);
  ASSERT_TRUE(settings.Set("ProfileData", SettingValue::Bytes(other)));
  ASSERT_TRUE(settings.Set("ProductVersion", SettingValue::Text("1.0.2")));
  EXPECT_EQ(settings.Text(), QtWrites({{"ProductVersion", Q("1.0.2")},
                                       {"ProfileData", QByteArray::fromStdString(other)}}));
  EXPECT_EQ(QtReads(settings.Text(), "ProfileData"), SettingValue::Bytes(other));
}

TEST_F(SettingsFormatTest, AValueAlreadyStoredChangesNothing) {
  // Qt's text of the values, which this file's own writing matches.
  const std::string text = QtWrites({{"ProductVersion", Q("1.0.1")},
                                     {"ProfileData", QByteArray::fromStdString(AllByteValues())}});
  SettingsText settings(text);
  EXPECT_FALSE(settings.Set("ProductVersion", SettingValue::Text("1.0.1")));
  EXPECT_FALSE(settings.Set("ProfileData", SettingValue::Bytes(AllByteValues())));
  EXPECT_EQ(settings.Text(), text);
  // The same characters as a byte value are another value.
  EXPECT_TRUE(settings.Set("ProductVersion", SettingValue::Bytes("1.0.1")));

  // Written by hand, differently from Qt: still the same value.
  SettingsText hand("[General]\nProductVersion = \"1.0.1\"  ; set by hand\n");
  EXPECT_FALSE(hand.Set("ProductVersion", SettingValue::Text("1.0.1")));
}

// Sections, keys, comments and blank lines nobody asked about keep their
// bytes; only the line of the key written changes, or one line is added.
TEST_F(SettingsFormatTest, EverythingElseKeepsItsBytes) {
  const std::string head =
      "\xEF\xBB\xBF; written by hand\n"
      "[General]\n"
      "Other = \"kept, as it is\"  ; a comment\r\n"
      "ProductVersion=1.0.0\n"
      "Unknown=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x6QPoint)\n"
      "List=a, b , \"c\"\n"
      "\n"
      "[Window]\n"
      "size=@Size(640 480)\n"
      "geometry=@Rect(1 2 3 4)\n"
      "multi=\"one\n"
      "two\"\n"
      "continued=a\\\n"
      "b\n"
      "junk line without equals\n";
  const std::string tail = "\n[%General]\nx=1\n";
  SettingsText settings(head + tail);
  ASSERT_TRUE(settings.Set("ProductVersion", SettingValue::Text("1.0.1")));
  ASSERT_TRUE(settings.Set("ProfileData", SettingValue::Bytes(Bytes({0, 1, 2}))));
  ASSERT_TRUE(settings.Set("Window/new", SettingValue::Text("w")));
  ASSERT_TRUE(settings.Set("fresh/key", SettingValue::Text("f")));

  std::string expected = head;
  expected.replace(expected.find("ProductVersion=1.0.0"), 20, "ProductVersion=1.0.1");
  expected.insert(expected.find("\n\n[Window]") + 1, "ProfileData=@ByteArray(\\0\\x1\\x2)\n");
  expected.insert(expected.find("junk line without equals\n") + 25, "new=w\n");
  expected += tail + "\n[fresh]\nkey=f\n";
  EXPECT_EQ(settings.Text(), expected);

  // Qt reads each of them as before, and the new ones.
  const std::string text = settings.Text();
  for (const std::string key : {"Other", "Unknown", "List", "Window/size", "Window/geometry",
                                "Window/multi", "Window/continued", "general/x", "ProductVersion",
                                "ProfileData", "Window/new", "fresh/key"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(SettingsText(text).Find(key), QtReads(text, key));
  }
  EXPECT_EQ(SettingsText(text).Find("Other"), SettingValue::Text("kept, as it is"));
  EXPECT_EQ(SettingsText(text).Find("Window/multi"), SettingValue::Text("one\ntwo"));
  EXPECT_EQ(SettingsText(text).Find("List"), SettingValue{});
}

// Qt takes the last of several entries of a key; writing leaves one.
TEST_F(SettingsFormatTest, TheLastOfRepeatedEntriesCountsAndAWriteLeavesOne) {
  const std::string text =
      "[General]\nProductVersion=0.1\n[x]\na=1\n[general]\nProductVersion=0.2\n"
      "[General]\nProductVersion=0.3\nkept=1\n";
  EXPECT_EQ(QtReads(text, "ProductVersion"), SettingValue::Text("0.3"));
  SettingsText settings(text);
  EXPECT_EQ(settings.Find("ProductVersion"), SettingValue::Text("0.3"));
  ASSERT_TRUE(settings.Set("ProductVersion", SettingValue::Text("1.0.1")));
  EXPECT_EQ(settings.Text(),
            "[General]\n[x]\na=1\n[general]\n[General]\nProductVersion=1.0.1\nkept=1\n");
  EXPECT_EQ(QtReads(settings.Text(), "ProductVersion"), SettingValue::Text("1.0.1"));
  EXPECT_EQ(QtReads(settings.Text(), "x/a"), SettingValue::Text("1"));
}

TEST_F(SettingsFormatTest, AbsentKeysAndFilesWithoutAGeneralSection) {
  EXPECT_EQ(SettingsText("").Find("ProfileData"), std::nullopt);
  EXPECT_EQ(SettingsText("[grp]\nProfileData=1\n").Find("ProfileData"), std::nullopt);
  EXPECT_EQ(SettingsText("ProfileData=1\n").Find("ProfileData"), SettingValue::Text("1"));

  // A new general section goes first; an entry ahead of any section counts
  // as one.
  SettingsText grouped("[grp]\nk=1");
  ASSERT_TRUE(grouped.Set("ProductVersion", SettingValue::Text("1.0.1")));
  EXPECT_EQ(grouped.Text(), "[General]\nProductVersion=1.0.1\n\n[grp]\nk=1");
  SettingsText bare("a=1");
  ASSERT_TRUE(bare.Set("b", SettingValue::Text("2")));
  EXPECT_EQ(bare.Text(), "a=1\nb=2\n");
  for (const auto& [text, key] : std::vector<std::pair<std::string, std::string>>{
           {grouped.Text(), "ProductVersion"}, {grouped.Text(), "grp/k"}, {bare.Text(), "b"}}) {
    EXPECT_EQ(SettingsText(text).Find(key), QtReads(text, key)) << key;
  }
}

// Value texts Qt reads in its own way: UTF-8 split by an escape, escapes
// past one byte, quotes amid text, lists, typed values.
TEST_F(SettingsFormatTest, ValueTextsReadAsQtReadsThem) {
  for (const std::string value : {"\xC3\\n\xBC",
                                  "a\xC3",
                                  "\xF0\x9F\\t\x98\x80",
                                  "\"a\" b ",
                                  " \"  x  \"  ",
                                  "a\\",
                                  "\\x",
                                  "\\x41",
                                  "\\x4142",
                                  "\\x41g",
                                  "\\101",
                                  "\\1017",
                                  "\\q",
                                  "a\\\nb",
                                  "a,",
                                  "\"a,b\"",
                                  "a , b",
                                  "@String(x)",
                                  "@String(a,b)",
                                  "@Rect(1 2 3 4)",
                                  "@Rect(1 2 3)",
                                  "@Size(1 2)",
                                  "@Point(1 2)",
                                  "@Point(1 2 3)",
                                  "@Invalid()",
                                  "@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x6QPoint)",
                                  "@@@x",
                                  "@ByteArray(\\x100\\x41)",
                                  "@ByteArray(\xC3\xBC)",
                                  "\\xD83D\\xDE00",
                                  "\\xD83D x",
                                  "x\t \\t ",
                                  "x \\x20 "}) {
    const std::string text = "[General]\nk=" + value + "\n";
    SCOPED_TRACE(::testing::PrintToString(value));
    const auto ours = SettingsText(text).Find("k");
    const auto qt = QtReads(text, "k");
    // Serialised Qt values are other values here, whatever they hold.
    if (value.starts_with("@Variant(")) {
      EXPECT_EQ(ours, SettingValue{});
      EXPECT_NE(qt, std::nullopt);
    } else {
      EXPECT_EQ(ours, qt);
    }
  }
}

// Random value texts, heavy in the characters that mean something, read
// here as Qt reads them.
TEST_F(SettingsFormatTest, RandomValueTextsReadAsQtReadsThem) {
  static constexpr std::string_view kAlphabet =
      "\\\\\\\"\",,;= \t\nxX0178afAF@()ByteArrayString\r?'\x01\x7F\xC3\xBC\xE2\x82\xAC\xFF";
  std::mt19937 gen(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 3000; ++round) {
    std::string value;
    for (int n = length(gen); n > 0; --n) value += kAlphabet[pick(gen)];
    if (round % 3 == 0) value = "@ByteArray(" + value + ")";
    const std::string text = "[General]\nk=" + value + "\nafter=1\n";
    SCOPED_TRACE(::testing::PrintToString(value));
    const SettingsText settings(text);
    ASSERT_EQ(settings.Find("k"), QtReads(text, "k"));
    ASSERT_EQ(settings.Find("after"), QtReads(text, "after"));
  }
}

// Random values, written here, read by Qt as they were given.
TEST_F(SettingsFormatTest, RandomValuesWrittenReadTheSameInQt) {
  std::mt19937 gen(4242);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> special(0, 15);
  static constexpr std::string_view kSpecials = "\\\",;= \t\n\r@0aF9x(";
  for (int round = 0; round < 1000; ++round) {
    std::string raw;
    for (int n = length(gen); n > 0; --n)
      raw += special(gen) < 8 ? kSpecials[static_cast<std::size_t>(special(gen))]
                              : static_cast<char>(byte(gen));
    // A text is UTF-8: what Qt makes of the bytes.
    const std::string text = Q(raw).toStdString();
    for (const SettingValue& value : {SettingValue::Bytes(raw), SettingValue::Text(text)}) {
      SCOPED_TRACE(::testing::PrintToString(value));
      SettingsText ours("[General]\nbefore=1\n");
      ASSERT_TRUE(ours.Set("k", value));
      ASSERT_EQ(QtReads(ours.Text(), "k"), value);
      ASSERT_EQ(QtReads(ours.Text(), "before"), SettingValue::Text("1"));
      ASSERT_EQ(ours.Find("k"), value);
    }
  }
}

// Random files, heavy in what splits lines and sections, read here as Qt
// reads them.
TEST_F(SettingsFormatTest, RandomFilesReadAsQtReadsThem) {
  static const std::vector<std::string> kPieces = {
      "[",        "]",           "=",     ";",  "\"",    "\\", "\n",      "\r\n",
      " ",        "\t",          "k",     "a",  "/",     "%",  "General", "general",
      "%General", "[General]\n", "[a]\n", "k=", "a\\k=", "1",  "\n;c\n"};
  std::mt19937 gen(31337);
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 30);
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (int n = length(gen); n > 0; --n) text += kPieces[pick(gen)];
    SCOPED_TRACE(::testing::PrintToString(text));
    const SettingsText settings(text);
    for (const std::string key : {"k", "a/k", "a", "General/k"})
      ASSERT_EQ(settings.Find(key), QtReads(text, key)) << key;
  }
}

}  // namespace
}  // namespace qirna::vpntray
