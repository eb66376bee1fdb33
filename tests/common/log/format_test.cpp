// The exact bytes of the two line forms, the time layout, the quoting of the
// plain form and the default text forms of values.
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/error.h"
#include "common/log/format.h"
#include "common/log/text.h"

namespace qirna::log {
namespace {

using detail::FormatRecord;
using detail::FormatTime;
using detail::QuoteIfNeeded;

// Builds a broken-down time that sets only the month, day and clock. The year field is fixed, and
// the expected strings show that FormatTime prints no year. tm_mon counts from zero, so At(2, 9,
// 14, 5, 7) is March 9 at 14:05:07.
std::tm At(int mon, int mday, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// Each expected text is 15 bytes: a three-letter month, a space, the day right-aligned in two
// columns, a space, and a zero-padded 24-hour clock. For example, At(8, 10, 9, 8, 7) has month
// index 8, which gives "Sep", and hour 9 becomes "09".
TEST(FormatTime, MonthDayRightAlignedInTwoAndClock) {
  struct Case {
    std::tm t;
    const char* want;
  };
  const Case cases[] = {
      {At(2, 9, 14, 5, 7), "Mar  9 14:05:07"},  // single-digit day: a space before it
      {At(0, 1, 0, 0, 0), "Jan  1 00:00:00"},
      {At(11, 31, 23, 59, 59), "Dec 31 23:59:59"},
      {At(8, 10, 9, 8, 7), "Sep 10 09:08:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t), c.want);
}

TEST(QuoteIfNeeded, BareOrQuotedWithEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // bare: ASCII letters, digits, "-" and "." only; the empty text too
      {"ready", "ready"},
      {"", ""},
      {"a-b.C9", "a-b.C9"},
      {"1.0.1", "1.0.1"},
      // anything else is quoted
      {"a b", R"("a b")"},
      {"a:b", R"("a:b")"},
      {"a_b", R"("a_b")"},
      {"a/b", R"("a/b")"},
      {"[a b]", R"("[a b]")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nnext", R"("line\nnext")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0!", 5), R"("nul\x00!")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      // bytes that are not valid UTF-8, one escape per byte
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},              // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // printable non-ASCII as it is
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      // non-printable non-ASCII as \u or \U
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (format)
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // non-character
  };
  // The input is streamed so a failing row can be found, though it may hold raw control bytes.
  for (const auto& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.want) << "input: " << c.in;
}

// One row gives a level, a message and fields, and the two exact lines they must produce. fields
// is a std::map, so it is iterated in key order.
struct RecordCase {
  const char* name;
  Level level;
  std::string message;
  std::map<std::string, std::string> fields;
  std::string plain;
  std::string terminal;
};

// The rows show the plain form writing the level, then msg only when the message is non-empty,
// then every field except "prefix" in key order, each item followed by a space. Warn is written as
// "warning". The terminal form writes a five-column coloured level, then the prefix in cyan with a
// colon, then the message, then the other fields with coloured keys. Control bytes are escaped in
// both forms, but the terminal form never quotes.
TEST(FormatRecord, PlainAndTerminalLines) {
  const std::tm t = At(2, 9, 14, 5, 7);
  // The time item is quoted because it holds spaces and ":". Like every plain item, it ends with a
  // space, so each plain line has a space before its line feed.
  const std::string tp = R"(time="Mar  9 14:05:07" )";
  // \x1b[90m switches to grey and \x1b[0m resets. Every coloured item below ends with the same
  // reset.
  const std::string tt = "\x1b[90m[Mar  9 14:05:07]\x1b[0m ";
  const RecordCase cases[] = {
      {"info",
       Level::Info,
       "connect status: 4",
       {{"prefix", "client"}},
       tp + R"(level=info msg="connect status: 4" )" + "\n",
       tt + "\x1b[32m INFO\x1b[0m \x1b[36mclient:\x1b[0m connect status: 4\n"},
      {"warn",
       Level::Warn,
       "slow",
       {{"prefix", "client"}},  //
       tp + "level=warning msg=slow \n",
       tt + "\x1b[33m WARN\x1b[0m \x1b[36mclient:\x1b[0m slow\n"},
      {"error",
       Level::Error,
       "x",
       {{"prefix", "vpntray"}},  //
       tp + "level=error msg=x \n",
       tt + "\x1b[31mERROR\x1b[0m \x1b[36mvpntray:\x1b[0m x\n"},
      {"debug",
       Level::Debug,
       "[startInfo:  x y]",
       {{"prefix", "[vpntray.cpp:12]"}},
       tp + R"(level=debug msg="[startInfo:  x y]" )" + "\n",
       tt + "\x1b[34mDEBUG\x1b[0m \x1b[36m[vpntray.cpp:12]:\x1b[0m [startInfo:  x y]\n"},
      {"fatal: file after msg, prefix never printed plain",
       Level::Fatal,
       "start error: boom",
       {{"file", "vpntray.cpp:80"}, {"prefix", "vpntray"}},
       tp + R"(level=fatal msg="start error: boom" file="vpntray.cpp:80" )" + "\n",
       tt + "\x1b[31mFATAL\x1b[0m \x1b[36mvpntray:\x1b[0m start error: boom "
            "\x1b[31mfile\x1b[0m=vpntray.cpp:80\n"},
      {"panic",
       Level::Panic,
       "agent",
       {{"file", "agent.cpp:3"}, {"prefix", "agent"}},
       tp + R"(level=panic msg=agent file="agent.cpp:3" )" + "\n",
       tt + "\x1b[31mPANIC\x1b[0m \x1b[36magent:\x1b[0m agent \x1b[31mfile\x1b[0m=agent.cpp:3\n"},
      {"empty message: only time and level; terminal keeps the space",
       Level::Info,
       "",
       {{"prefix", "client"}},  //
       tp + "level=info \n",    //
       tt + "\x1b[32m INFO\x1b[0m \x1b[36mclient:\x1b[0m \n"},
      {"line feed: escaped in both forms, so no text forges a line",
       Level::Info,
       "a\nb",
       {{"prefix", "c"}},
       tp + R"(level=info msg="a\nb" )" + "\n",  //
       tt + "\x1b[32m INFO\x1b[0m \x1b[36mc:\x1b[0m a\\nb\n"},
      {"a peer's method name: the terminal's title and screen stay",
       Level::Info,
       "request 1: X\033]0;OWNED-TITLE\a\033[2J\033[H",
       {{"prefix", "management"}},
       tp + R"(level=info msg="request 1: X\x1b]0;OWNED-TITLE\a\x1b[2J\x1b[H" )" + "\n",
       tt + "\x1b[32m INFO\x1b[0m \x1b[36mmanagement:\x1b[0m "
            R"(request 1: X\x1b]0;OWNED-TITLE\a\x1b[2J\x1b[H)"
            "\n"},
      {"a forged record after a carriage return, C1 controls, DEL",
       Level::Warn,
       "x\r\x1b[32m INFO\x1b[0m fake\xc2\x9b"
       "2J\x9d\x7f",
       {{"prefix", "p\x1b"}},
       tp + R"(level=warning msg="x\r\x1b[32m INFO\x1b[0m fake\u009b2J\x9d\x7f" )" + "\n",
       tt + "\x1b[33m WARN\x1b[0m \x1b[36mp\\x1b:\x1b[0m "
            R"(x\r\x1b[32m INFO\x1b[0m fake\u009b2J\x9d\x7f)"
            "\n"},
      {"a field's value is escaped too; ordinary text reads as it is",
       Level::Fatal,
       "say \"hi\" to caf\xc3\xa9 \\o/",
       {{"file", "a\tb.cpp:1"}, {"prefix", "vpntray"}},
       tp + "level=fatal msg=\"say \\\"hi\\\" to caf\xc3\xa9 \\\\o/\" file=\"a\\tb.cpp:1\" \n",
       tt + "\x1b[31mFATAL\x1b[0m \x1b[36mvpntray:\x1b[0m say \"hi\" to caf\xc3\xa9 \\o/ "
            "\x1b[31mfile\x1b[0m=a\\tb.cpp:1\n"},
      {"no prefix field",
       Level::Info,
       "m",
       {},                          //
       tp + "level=info msg=m \n",  //
       tt + "\x1b[32m INFO\x1b[0m m\n"},
      {"fields in key order",
       Level::Warn,
       "m",
       {{"zeta", "z z"}, {"alpha", "a"}},
       tp + R"(level=warning msg=m alpha=a zeta="z z" )" + "\n",
       tt + "\x1b[33m WARN\x1b[0m m \x1b[33malpha\x1b[0m=a \x1b[33mzeta\x1b[0m=z z\n"},
  };
  for (const auto& c : cases) {
    // The rows carry no index, so the trace names the failing row by its description.
    SCOPED_TRACE(c.name);
    // The last argument chooses the form: false gives plain, true gives terminal.
    EXPECT_EQ(FormatRecord(c.level, t, c.message, c.fields, false), c.plain);
    EXPECT_EQ(FormatRecord(c.level, t, c.message, c.fields, true), c.terminal);
  }
}

TEST(FileInfo, BaseNameLineAndFallback) {
  const auto here = std::source_location::current();
  EXPECT_EQ(detail::FileInfo(here), "format_test.cpp:" + std::to_string(here.line()));
  EXPECT_EQ(detail::FileName(here), "format_test");
  const std::source_location unknown{};
  EXPECT_EQ(detail::FileInfo(unknown), "<?\?\?>:1");
  EXPECT_EQ(detail::FileName(unknown), "<?\?\?>");
}

// Named has only String(), so Text uses it both for the object and through a pointer to it.
struct Named {
  std::string String() const { return "named"; }
};
// Failure has both Error() and String(). Its test row shows that Text takes Error() first.
struct Failure {
  std::string Error() const { return "failure text"; }
  std::string String() const { return "not this"; }
};
// Colour has a free String overload, which Text picks up: Red maps to "Red", and any other value
// maps to its number in angle brackets, so Blue gives "<2>".
enum class Colour { Red = 1, Blue = 2 };
std::string String(Colour c) {
  return c == Colour::Red ? "Red" : "<" + std::to_string(int(c)) + ">";
}
// Plain has no String overload, so Text falls back to the underlying number, 7.
enum class Plain { A = 7 };

// The rows fix each default form. Strings appear as they are, integers in decimal up to the full
// uint64 maximum, and bools as words. A null pointer, an empty shared_ptr and an empty optional
// all give "<nil>". Sequences are bracketed with single spaces, and maps are written "map[...]"
// with keys sorted. Floating values use the shortest digits, switch to exponent form below 1e-4 or
// from 1e6 with at least two exponent digits, and spell infinities and NaN as +Inf, -Inf and NaN.
TEST(Text, DefaultTextForms) {
  const int* no_int = nullptr;
  const Named named;
  std::shared_ptr<Named> no_record;
  struct Case {
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {Text("text"), "text"},
      {Text(std::string("s")), "s"},
      {Text(std::string_view("v")), "v"},
      {Text(42), "42"},
      {Text(-7L), "-7"},
      {Text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Text(true), "true"},
      {Text(false), "false"},
      {Text(qirna::Error("bad profile")), "bad profile"},
      {Text(Failure{}), "failure text"},  // an error shows its message first
      {Text(named), "named"},
      {Text(&named), "named"},
      {Text(no_record), "<nil>"},
      {Text(nullptr), "<nil>"},
      {Text(no_int), "<nil>"},
      {Text(std::optional<int>()), "<nil>"},
      {Text(std::optional<int>(3)), "3"},
      {Text(Colour::Red), "Red"},
      {Text(Colour::Blue), "<2>"},
      {Text(Plain::A), "7"},
      {Text(std::vector<std::string>{"a", "b"}), "[a b]"},
      {Text(std::vector<int>{}), "[]"},
      {Text(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      // floating point: shortest digits, exponent form below 1e-4 and from 1e6
      {Text(0.0), "0"},
      {Text(-0.0), "-0"},
      {Text(1.5), "1.5"},
      {Text(0.1), "0.1"},
      {Text(0.0001), "0.0001"},
      {Text(0.00001), "1e-05"},
      {Text(123456.0), "123456"},
      {Text(1e6), "1e+06"},
      {Text(1234567.0), "1.234567e+06"},
      {Text(-2.5e-7), "-2.5e-07"},
      {Text(1e100), "1e+100"},
      {Text(0.1f), "0.1"},
      {Text(std::numeric_limits<double>::infinity()), "+Inf"},
      {Text(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Text(std::numeric_limits<double>::quiet_NaN()), "NaN"},
  };
  // The rows have no name, so the index identifies a failing case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace qirna::log
