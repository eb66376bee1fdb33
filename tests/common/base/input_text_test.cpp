// Error texts quoting input: short pieces stay whole, long ones are cut at a
// character boundary, and the JSON decoder's token is the only part cut.
#include <gtest/gtest.h>

#include <string>

#include "common/base/input_text.h"

namespace qirna {
namespace {

// The cut at any bound keeps whole characters: a sequence that would not
// fit whole goes whole, whatever its length and wherever the bound falls.
TEST(CutText, KeepsShortTextsAndCutsLongOnesAtAWholeCharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string a1023(1023, 'a');
  const Case cases[] = {
      {"empty", "", 1024, ""},
      {"exactly the bound", std::string(1024, 'a'), 1024, std::string(1024, 'a')},
      {"one byte over", std::string(1025, 'a'), 1024, std::string(1024, 'a') + "..."},
      {"two-byte character across the bound", a1023 + "\xC3\xA9z", 1024, a1023 + "..."},
      {"two-byte character ending at the bound", std::string(1022, 'a') + "\xC3\xA9z", 1024,
       std::string(1022, 'a') + "\xC3\xA9..."},
      {"three-byte character, its last byte over", std::string(1022, 'a') + "\xE2\x82\xAC", 1024,
       std::string(1022, 'a') + "..."},
      {"four-byte character, one byte in", a1023 + "\xF0\x9F\x98\x80", 1024, a1023 + "..."},
      {"four-byte character, three bytes in", std::string(1021, 'a') + "\xF0\x9F\x98\x80z", 1024,
       std::string(1021, 'a') + "..."},
      {"bytes that are not UTF-8 are cut at the bound", std::string(2000, '\x80'), 1024,
       std::string(1024, '\x80') + "..."},
      {"a small bound", "\xC3\xA9\xC3\xA9", 3, "\xC3\xA9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CutText(c.text, c.max), c.want) << c.name;
}

TEST(CutInput, KeepsShortPiecesAndCutsLongOnesAtACharacter) {
  const std::string exact(64, 'a');
  EXPECT_EQ(CutInput(exact), exact);
  EXPECT_EQ(CutInput(exact + "b"), exact + "...");
  EXPECT_EQ(CutInput(""), "");

  // "é" is two bytes: one starting at byte 63 does not fit and goes whole.
  const std::string split = std::string(63, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(CutInput(split), std::string(63, 'a') + "...");
  // A four-byte sequence starting at byte 61 goes whole too.
  const std::string four = std::string(61, 'a') + "\xF0\x9F\x98\x80" + "tail";
  EXPECT_EQ(CutInput(four), std::string(61, 'a') + "...");
  // Bytes that are not UTF-8 are cut at 64.
  const std::string junk(100, '\x80');
  EXPECT_EQ(CutInput(junk), std::string(64, '\x80') + "...");

  // Another bound, the same way.
  EXPECT_EQ(CutText(std::string(512, 'a'), 512), std::string(512, 'a'));
  EXPECT_EQ(CutText(std::string(511, 'a') + "\xC3\xA9", 512), std::string(511, 'a') + "...");
}

TEST(JSONDecoderMessage, DropsTheTagAndCutsOnlyTheQuotedToken) {
  struct Case {
    std::string what, want;
  };
  const std::string big = "\"" + std::string(1000, 'x') + "<U+0001>";
  const Case cases[] = {
      {"[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - invalid literal; last read: 'tru'",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
       "last read: 'tru'"},
      {"[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while "
       "parsing array - unexpected end of input; expected ']'",
       "parse error at line 1, column 5: syntax error while parsing array - unexpected end of "
       "input; expected ']'"},
      {"[json.exception.parse_error.101] parse error at line 1, column 1002: syntax error while "
       "parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001; last read: '" +
           big + "'",
       "parse error at line 1, column 1002: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"" +
           std::string(63, 'x') + "...'"},
      // A token holding quotes, before an "expected" tail.
      {"syntax error - x; last read: '" + std::string(70, '\'') + "'; expected value",
       "syntax error - x; last read: '" + std::string(64, '\'') + "...'; expected value"},
      // A number too large for a double.
      {"[json.exception.out_of_range.406] number overflow parsing '" + std::string(100, '9') +
           ".5'",
       "number overflow parsing '" + std::string(64, '9') + "...'"},
      {"[json.exception.out_of_range.406] number overflow parsing '1e400'",
       "number overflow parsing '1e400'"},
      {"type_error: no token here", "type_error: no token here"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONDecoderMessage(c.what), c.want) << c.what;
}

}  // namespace
}  // namespace qirna
