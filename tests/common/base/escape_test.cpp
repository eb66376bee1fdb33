// The escaper in each of its styles: a table of inputs and the exact quoted
// text per style, covering what each style writes as it is, by letter and by
// number, and how it reads bytes past ASCII.
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/base/escape.h"

namespace qirna::escape {
namespace {

// The name labels the failure trace, and out is the escaped body that each style must write for
// in.
struct Case {
  const char* name;
  std::string_view in;
  std::string_view out;  // without the surrounding quotes
};

// Each case is checked through all three entry points: Quoted wraps the body in quotes,
// AppendQuoted adds the same quoted body after the text already in the string, and AppendEscaped
// adds the body with no quotes.
void Check(const Style& style, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.in, style), "\"" + std::string(c.out) + "\"");
    // Appending keeps what is there.
    std::string out = "x=";
    AppendQuoted(out, c.in, style);
    EXPECT_EQ(out, "x=\"" + std::string(c.out) + "\"");
    std::string bare = "x=";
    AppendEscaped(bare, c.in, style);
    EXPECT_EQ(bare, "x=" + std::string(c.out));
  }
}

using namespace std::string_view_literals;

TEST(Escape, Json) {
  Check(kJson, {
                   {"empty", "", ""},
                   {"plain", "abc XYZ 09 ~", "abc XYZ 09 ~"},
                   {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
                   {"named controls", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
                   {"other controls", "\x01\x1f\a\v"sv, R"(\u0001\u001f\u0007\u000b)"},
                   {"NUL", "a\0b"sv, R"(a\u0000b)"},
                   {"HTML", "<a href=\"x\">&amp;</a>",
                    R"(\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"},
                   {"DEL as it is", "\x7f", "\x7f"},
                   {"UTF-8 as it is", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                   {"non-printable but valid", "\xc2\xa0\xc2\x85", "\xc2\xa0\xc2\x85"},
                   {"line separators",
                    "a\xe2\x80\xa8"
                    "b\xe2\x80\xa9",
                    R"(a\u2028b\u2029)"},
                   {"stray continuation byte", "a\x80z", R"(a\ufffdz)"},
                   {"cut sequence, one per byte", "\xe2\x82", R"(\ufffd\ufffd)"},
                   {"overlong", "\xc0\xaf", R"(\ufffd\ufffd)"},
                   {"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
                   {"past U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
               });
}

TEST(Escape, Printable) {
  Check(kPrintable, {
                        {"empty", "", ""},
                        {"plain", "connect status: 4", "connect status: 4"},
                        {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
                        {"named controls", "\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
                        {"other controls", "\x01\x1f\x7f"sv, R"(\x01\x1f\x7f)"},
                        {"NUL", "a\0b"sv, R"(a\x00b)"},
                        {"HTML as it is", "<&>", "<&>"},
                        {"printable UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                        {"no-break space and C1 control", "\xc2\xa0\xc2\x85", R"(\u00a0\u0085)"},
                        {"line separator", "\xe2\x80\xa8", R"(\u2028)"},
                        {"past U+FFFF, not printable", "\xf3\xa0\x80\x81", R"(\U000e0001)"},
                        {"private use", "\xee\x80\x80", R"(\ue000)"},
                        {"invalid bytes", "a\x80\xffz", R"(a\x80\xffz)"},
                        {"cut sequence", "\xe2\x82", R"(\xe2\x82)"},
                        {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
                    });
}

// What a terminal would act on never passes; ordinary text, quotes and
// backslashes included, reads as it is.
TEST(Escape, Terminal) {
  Check(kTerminal, {
                       {"empty", "", ""},
                       {"plain", "connect status: 4", "connect status: 4"},
                       {"quote and backslash as they are", R"(a"b\c)", R"(a"b\c)"},
                       {"named controls", "\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
                       {"ESC and DEL", "\x1b[2J\x7f", R"(\x1b[2J\x7f)"},
                       {"NUL", "a\0b"sv, R"(a\x00b)"},
                       {"title sequence", "X\x1b]0;OWNED-TITLE\a\x1b[2J\x1b[H",
                        R"(X\x1b]0;OWNED-TITLE\a\x1b[2J\x1b[H)"},
                       {"C1 CSI and OSC",
                        "\xc2\x9b"
                        "2J\xc2\x9d",
                        R"(\u009b2J\u009d)"},
                       {"lone C1 bytes",
                        "\x9b"
                        "2J\x9d",
                        R"(\x9b2J\x9d)"},
                       {"printable UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                       {"right-to-left override", "\xe2\x80\xae", R"(\u202e)"},
                       {"line separator", "\xe2\x80\xa8", R"(\u2028)"},
                       {"cut sequence", "\xe2\x82", R"(\xe2\x82)"},
                   });
}

// Only \n, \r and \t are escaped by letter; \a, \b, \f and \v become \x07, \x08, \x0c and \x0b.
// Every byte from 0x80 up is escaped on its own, so the two bytes of é become two \x escapes.
TEST(Escape, AsciiBytes) {
  Check(kAsciiBytes, {
                         {"empty", "", ""},
                         {"plain", "com.qirna.VPN.Helper", "com.qirna.VPN.Helper"},
                         {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)"},
                         {"named controls", "\n\r\t", R"(\n\r\t)"},
                         {"other controls", "\a\b\f\v\x01\x7f"sv, R"(\x07\x08\x0c\x0b\x01\x7f)"},
                         {"NUL", "a\0b"sv, R"(a\x00b)"},
                         {"HTML as it is", "<&>", "<&>"},
                         {"UTF-8 byte by byte", "caf\xc3\xa9", R"(caf\xc3\xa9)"},
                         {"invalid bytes", "\x80\xff", R"(\x80\xff)"},
                     });
}

}  // namespace
}  // namespace qirna::escape
