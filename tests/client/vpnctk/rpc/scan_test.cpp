// The value-end scanner: where a value ends, when more bytes are needed, and
// where bytes that are not JSON are refused, whole or in pieces; and the
// quick end finder beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/vpnctk/rpc/scan.h"

namespace qirna::rpc {
namespace {

constexpr auto C = ScanStatus::Complete;
constexpr auto M = ScanStatus::NeedMore;
constexpr auto I = ScanStatus::Invalid;
constexpr auto D = ScanStatus::TooDeep;

struct Case {
  std::string bytes;
  bool final;
  ScanStatus status;
  std::size_t begin, end;
};

std::vector<Case> Cases() {
  const std::string deep(kMaxDepth, '['), closed(kMaxDepth, ']');
  return {
      // Whole values; nothing after them is looked at.
      {"{}", false, C, 0, 2},
      {" \t\r\n{\"a\":[1,-2.5e+3,0E-0,true,false,null,{}]}{", false, C, 4, 45},
      {R"(["\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"])", false, C, 0, 38},
      {"\xEF\xBB\xBF\r\n[ ]", false, C, 5, 8},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\x7F\"x", false, C, 0, 22},
      {"{\"a\":1}{\"b\":2}", false, C, 0, 7},
      {"true,", false, C, 0, 4},
      {"12 ", false, C, 0, 2},
      {"01", false, C, 0, 1},
      {"-0.5E-7]", false, C, 0, 7},
      {"12", true, C, 0, 2},
      {deep + closed, false, C, 0, 2 * kMaxDepth},
      // The bytes so far may begin a value.
      {"", false, M, 0, 0},
      {" \n", true, M, 0, 0},
      {"\xEF\xBB", false, M, 0, 0},
      {"12", false, M, 0, 0},
      {R"({"a":)", false, M, 0, 0},
      {R"("abc\)", false, M, 0, 0},
      {R"("\ud83d\ude0)", false, M, 0, 0},
      {"\"\xE2\x82", false, M, 0, 0},
      {"[1,tru", true, M, 0, 0},
      {"1.", true, M, 0, 0},
      {"[-", false, M, 0, 0},
      // A token out of place is read whole before it is refused, as the
      // JSON library does: until then more bytes are needed.
      {R"({"a" "b)", false, M, 0, 0},
      {R"({"a" 12)", true, M, 0, 0},
      // Not JSON: refused once the byte that shows it is there.
      {"hello", false, I, 0, 1},
      {R"({"a":1])", false, I, 0, 7},
      {"[1,]", false, I, 0, 4},
      {R"({"a":1,})", false, I, 0, 8},
      {R"({,})", false, I, 0, 2},
      {R"({"a" "b"})", false, I, 0, 8},
      {R"({"a" 12})", false, I, 0, 8},
      {"[01]", false, I, 0, 4},
      {R"({"a":tru})", false, I, 0, 9},
      {"\"a\x01\"", false, I, 0, 3},
      {"\"\x80\"", false, I, 0, 2},
      {"\"\xE0\x80\x80\"", false, I, 0, 3},
      {"\"\xED\xA0\x80\"", false, I, 0, 3},
      {"\"\xF4\x90\x80\x80\"", false, I, 0, 3},
      {R"("\ud800x")", false, I, 0, 8},
      {R"("\udc00")", false, I, 0, 7},
      {R"("\ud800\u0041")", false, I, 0, 13},
      {R"("\u12g4")", false, I, 0, 6},
      {R"("\q")", false, I, 0, 3},
      {"[1.e5]", false, I, 0, 4},
      {"[1e+]", false, I, 0, 5},
      {"[--1]", false, I, 0, 3},
      // A number beyond a double's range; one below it reads as 0.
      {"[1e999]", false, I, 0, 7},
      {"[" + std::string(309, '9') + "]", false, I, 0, 311},
      {"1e999", true, I, 0, 5},
      {"[1e-999," + std::string(308, '9') + ".5]", false, C, 0, 319},
      {"\xEF\xBB {}", false, I, 0, 3},
      {" \xEF\xBB\xBF{}", false, I, 0, 2},
      {std::string("[\0]", 3), false, I, 0, 2},
      // Nesting past the limit.
      {deep + "[", false, D, 0, kMaxDepth},
      {"{\"a\":" + deep, false, D, 0, 5 + kMaxDepth - 1},
  };
}

TEST(RPCScan, WholeAndInPieces) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(::testing::Message() << "\"" << c.bytes.substr(0, 60) << "\" final=" << c.final);
    const auto whole = ScanValue(c.bytes, c.final);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.end, c.end);
    if (c.status == C) {
      EXPECT_EQ(whole.begin, c.begin);
    }
    // The same verdict when the bytes come one at a time.
    ValueScanner scanner;
    ScanResult piecewise;
    for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
      const bool last = n == c.bytes.size();
      piecewise = scanner.Scan(std::string_view(c.bytes).substr(0, n), last && c.final);
      if (piecewise.status != M) break;
    }
    EXPECT_EQ(piecewise.status, whole.status);
    EXPECT_EQ(piecewise.begin, whole.begin);
    EXPECT_EQ(piecewise.end, whole.end);
  }
}

// The quick end finder, given an array or object that is JSON, finds the end
// that the scanner finds, whole and in pieces: also where strings, escapes
// and runs of backslashes cross its 64-byte blocks. For anything else it
// leaves the verdict to the scanner.
TEST(RPCScan, EndFinderAgreesWithTheScannerOnJSON) {
  std::vector<std::string> values;
  for (const auto& c : Cases()) {
    const auto first = c.bytes.find_first_not_of(" \t\r\n");
    if (c.status == C && first != std::string::npos &&
        (c.bytes[first] == '{' || c.bytes[first] == '[')) {
      values.push_back(c.bytes);
    }
  }
  // Escapes that end a string or look as if they did, at every offset of a
  // block.
  for (const std::string body : {R"(\\)", R"(\")", R"(\\\")", R"(\\\\)", "]}[{", R"(\u005d)"}) {
    for (std::size_t pad = 0; pad < 130; ++pad) {
      values.push_back("[\"" + std::string(pad, 'x') + body + "\",{\"]\":[\"}\\\\\"]}]" +
                       std::string(pad % 7, ' ') + "[1]");
    }
  }
  for (const auto& bytes : values) {
    SCOPED_TRACE(bytes.substr(0, 80));
    const auto want = ScanValue(bytes);
    ASSERT_EQ(want.status, C);
    ValueEndFinder finder;
    const auto whole = finder.Find(bytes);
    EXPECT_EQ(whole.status, ValueEndFinder::Status::Found);
    EXPECT_EQ(whole.begin, want.begin);
    EXPECT_EQ(whole.end, want.end);
    finder.Reset();
    ValueEndFinder::Result piecewise;
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      piecewise = finder.Find(std::string_view(bytes).substr(0, n));
      if (piecewise.status != ValueEndFinder::Status::NeedMore) break;
    }
    EXPECT_EQ(piecewise.status, ValueEndFinder::Status::Found);
    EXPECT_EQ(piecewise.begin, want.begin);
    EXPECT_EQ(piecewise.end, want.end);
  }
  for (const std::string bytes : {"12", " \"[\"", "true", "\xEF\xBB\xBF{}"}) {
    ValueEndFinder finder;
    EXPECT_EQ(finder.Find(bytes).status, ValueEndFinder::Status::NotFound) << bytes;
  }
  for (const std::string bytes : {"", "  \n", R"({"a":["]}"])", R"([[1],{"\"}":2})"}) {
    ValueEndFinder finder;
    EXPECT_EQ(finder.Find(bytes).status, ValueEndFinder::Status::NeedMore) << bytes;
  }
}

}  // namespace
}  // namespace qirna::rpc
