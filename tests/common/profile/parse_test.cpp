// Reading and writing the profile file: key matching, types, duplicates,
// warnings, and round trips through JSON.
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "common/profile/profile.h"
#include "tests/support/testing/log_capture.h"

namespace qirna::profile {
namespace {

using testing::LogCapture;
using testing::Record;

// A profile with a CA, an identity and its password, so that the cases below
// write no warnings of their own.
constexpr const char* kQuiet = R"("ca":"QQ==","pkcs12":"QQ==","pkcs12_password":"p")";

// Wraps `more` after kQuiet in one object and adds the comma only when `more` is non-empty. For
// example, Quiet("") gives {kQuiet}, and Quiet(R"("server":"a")") gives
// {...,"pkcs12_password":"p","server":"a"}.
std::string Quiet(const std::string& more) {
  return "{" + std::string(kQuiet) + (more.empty() ? "" : "," + more) + "}";
}

// One row of the ParseRules table: the input text, whether Parse must succeed, and for a success
// the Server and ServerPingCount it must give. Fields left out default to an empty server and a
// count of 0, which is what a profile without those keys holds.
struct ParseCase {
  const char* name;
  std::string json;
  bool ok;
  std::string server = "";
  std::int64_t count = 0;
};

// Lets gtest print the row's name instead of a byte dump of the struct, so a failure names its
// row.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

// Parameterised over ParseCase; each row of the table below becomes one test named after the row.
class ParseRules : public ::testing::TestWithParam<ParseCase> {};

// Parses each row while capturing the log. A failure must carry a non-empty message and log
// nothing. A success must match server and count, and must also log nothing, since kQuiet supplies
// every value whose absence would warn.
TEST_P(ParseRules, ReadsOrFailsWhole) {
  const ParseCase& c = GetParam();
  LogCapture logs;
  auto p = Parse(c.json);
  // Prints the error message when success or failure is not what the row expects, so an unexpected
  // failure shows its reason.
  ASSERT_EQ(p.has_value(), c.ok) << (p ? "parsed" : p.error().Message());
  if (!c.ok) {
    EXPECT_FALSE(p.error().Message().empty());
    EXPECT_TRUE(logs.Records().empty()) << "a failed parse writes nothing";
    return;
  }
  // A row that sets neither server nor count checks that both stay at their empty defaults.
  EXPECT_EQ(p->Server, c.server);
  EXPECT_EQ(p->ServerPingCount, c.count);
  EXPECT_TRUE(logs.Records().empty());
}

// The rows pin down these rules. Keys match case-insensitively, with two non-ASCII letters folded.
// The later of duplicate keys wins, even after folding, and a later null clears the value. Unknown
// keys of any type are skipped. Counts must be JSON integers within int64, so "3", 2.0, 1e2 and
// true are refused. Text fields take only strings. The input must be exactly one JSON object, with
// nothing after it, in valid UTF-8, with no byte order mark and no comments. TypeErrorThenGood
// shows that a wrong type fails the whole parse even when a later duplicate is correct.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRules,
    ::testing::Values(
        ParseCase{"Exact", Quiet(R"("server":"vpn:1")"), true, "vpn:1"},
        ParseCase{"CaseInsensitive", Quiet(R"("SERVER":"a")"), true, "a"},
        ParseCase{"MixedCase", Quiet(R"("Server_Ping_Count":3)"), true, "", 3},
        // Only two non-ASCII letters fold into ASCII ones.
        ParseCase{"LongS", Quiet(R"("\u017ferver":"a")"), true, "a"},
        ParseCase{"OtherNonAsciiDoesNotMatch", Quiet(R"("s\u00e9rver":"a")"), true, ""},
        ParseCase{"UnknownKeysIgnored",
                  Quiet(R"("servers":[1,{"a":[]}],"x":{"server":"no"},"y":true,"z":1.5)"), true,
                  ""},
        ParseCase{"NullLeavesEmpty", Quiet(R"("server":null,"server_ping_count":null)"), true, ""},
        ParseCase{"LaterDuplicateWins", Quiet(R"("server":"a","server":"b")"), true, "b"},
        ParseCase{"LaterFoldedDuplicateWins", Quiet(R"("Server":"a","server":"b","Server":"c")"),
                  true, "c"},
        ParseCase{"LaterNullWins", Quiet(R"("server":"a","server":null)"), true, ""},
        ParseCase{"Whitespace", " \n\t{" + std::string(kQuiet) + "}\r\n ", true, ""},
        ParseCase{"NegativeZero", Quiet(R"("server_ping_count":-0)"), true, "", 0},
        ParseCase{"MaxCount", Quiet(R"("server_ping_count":9223372036854775807)"), true, "",
                  std::numeric_limits<std::int64_t>::max()},
        ParseCase{"MinCount", Quiet(R"("server_ping_count":-9223372036854775808)"), true, "",
                  std::numeric_limits<std::int64_t>::min()},
        ParseCase{"Escapes", Quiet(R"("server":"\u00e9\"\\\/\n")"), true, "\xc3\xa9\"\\/\n"},
        ParseCase{"CountAsString", Quiet(R"("server_ping_count":"3")"), false},
        ParseCase{"CountFraction", Quiet(R"("server_ping_count":2.5)"), false},
        ParseCase{"CountExponent", Quiet(R"("server_ping_count":1e2)"), false},
        ParseCase{"CountWholeFraction", Quiet(R"("server_ping_count":2.0)"), false},
        ParseCase{"CountTooBig", Quiet(R"("server_ping_count":9223372036854775808)"), false},
        ParseCase{"CountTooSmall", Quiet(R"("server_ping_count":-9223372036854775809)"), false},
        ParseCase{"CountHuge", Quiet(R"("server_ping_count":123456789012345678901234567890)"),
                  false},
        ParseCase{"CountBool", Quiet(R"("server_ping_count":true)"), false},
        ParseCase{"TextAsNumber", Quiet(R"("server":1)"), false},
        ParseCase{"TextAsBool", Quiet(R"("username":false)"), false},
        ParseCase{"TextAsArray", Quiet(R"("token":["a"])"), false},
        ParseCase{"TextAsObject", Quiet(R"("password":{})"), false},
        ParseCase{"FoldedKeyWrongType", Quiet(R"("SERVER":1)"), false},
        ParseCase{"TypeErrorThenGood", Quiet(R"("server":1,"server":"a")"), false},
        ParseCase{"Array", "[]", false}, ParseCase{"Null", "null", false},
        ParseCase{"String", R"("{}")", false}, ParseCase{"Empty", "", false},
        ParseCase{"OnlySpace", "  ", false}, ParseCase{"Truncated", R"({"server":"a")", false},
        ParseCase{"TrailingComma", R"({"server":"a",})", false},
        ParseCase{"TrailingData", "{} {}", false}, ParseCase{"TrailingGarbage", "{}x", false},
        ParseCase{"Comment", "{/*c*/}", false}, ParseCase{"SingleQuotes", "{'server':'a'}", false},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{}", false},
        ParseCase{"BadUtf8", Quiet("\"server\":\"\xff\""), false},
        ParseCase{"LoneSurrogate", Quiet(R"("server":"\ud800")"), false},
        ParseCase{"ControlCharInString", Quiet("\"server\":\"a\tb\""), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Pairs an input with the exact message Parse must return for it.
struct ErrorCase {
  const char* name;
  std::string json;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

// The error becomes a notification and a log record: it says where and what
// went wrong, and quotes at most 64 bytes of the file, however large.
TEST_P(ParseErrors, SayWhatAndWhereQuotingLittleOfTheFile) {
  auto p = Parse(GetParam().json);
  ASSERT_FALSE(p.has_value());
  // Compares the message in full, so the line, column, wording and quoted excerpt are all fixed.
  EXPECT_EQ(p.error().Message(), GetParam().error);
  // The 300-byte bound holds even for the megabyte inputs below, so the message cannot grow with
  // the file.
  EXPECT_LT(p.error().Message().size(), 300u);
}

// One mebibyte of a single repeated byte, used so that any excerpt that was not cut would show in
// the message.
const std::string kMiB(1 << 20, 'a');
// A mebibyte of digits makes an integer too large for any number type to hold.
const std::string kMiBDigits(1 << 20, '1');
// Used after "0." to make a fraction with a mebibyte of zeros before its last digit.
const std::string kMiBZeros(1 << 20, '0');

// Worked numbers from the rows. In LargeStringEndingInAControlByte the prefix {"server":" is 11
// bytes, so the control byte after the mebibyte sits at column kMiB.size() + 12, counting from 1.
// Its excerpt is the opening quote plus 63 letters, 64 bytes, then "...". In
// StringHoldingTheMessagesWords the 14 bytes "a'; expected plus 50 x's make 64. LargeFraction
// quotes "0." and 62 zeros, also 64 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrors,
    ::testing::Values(
        ErrorCase{"Truncated", "{",
                  "parse error at line 1, column 2: syntax error while parsing object key - "
                  "unexpected end of input; expected string literal"},
        ErrorCase{"BadLiteral", R"({"server":tru})",
                  "parse error at line 1, column 14: syntax error while parsing value - invalid "
                  "literal; last read: '\"server\":tru}'"},
        ErrorCase{"ControlByte", "{\"server\":\"a\x01\"}",
                  "parse error at line 1, column 13: syntax error while parsing value - invalid "
                  "string: control character U+0001 (SOH) must be escaped to \\u0001; last read: "
                  "'\"a<U+0001>'"},
        ErrorCase{"TrailingData", "{} x",
                  "parse error at line 1, column 4: syntax error while parsing value - invalid "
                  "literal; last read: '{} x'; expected end of input"},
        ErrorCase{"NotAnObject", "[1]",
                  "cannot read array as a profile: a profile is a JSON object"},
        ErrorCase{"Fraction", R"({"server":1.5})",
                  "cannot read number 1.5 into profile field \"server\" of type string"},
        ErrorCase{"TextForCount", R"({"server_ping_count":"x"})",
                  "cannot read string into profile field \"server_ping_count\" of type 64-bit "
                  "integer"},
        // A megabyte of text ending in a control byte.
        ErrorCase{"LargeStringEndingInAControlByte", "{\"server\":\"" + kMiB + "\x01\"}",
                  "parse error at line 1, column " + std::to_string(kMiB.size() + 12) +
                      ": syntax error while parsing value - invalid string: control character "
                      "U+0001 (SOH) must be escaped to \\u0001; last read: '\"" +
                      kMiB.substr(0, 63) + "...'"},
        // A string that holds what reads like the end of the message.
        ErrorCase{"StringHoldingTheMessagesWords",
                  "{\"server\":\"a'; expected " + std::string(100, 'x') + "\x01\"}",
                  "parse error at line 1, column 125: syntax error while parsing value - invalid "
                  "string: control character U+0001 (SOH) must be escaped to \\u0001; last read: "
                  "'\"a'; expected " +
                      std::string(50, 'x') + "...'"},
        ErrorCase{"LargeTrailingData", "{} " + kMiB,
                  "parse error at line 1, column 4: syntax error while parsing value - invalid "
                  "literal; last read: '{} a'; expected end of input"},
        ErrorCase{"LargeNumber", R"({"server":)" + kMiBDigits + ".5}",
                  "number overflow parsing '" + kMiBDigits.substr(0, 64) + "...'"},
        ErrorCase{"LargeFraction", R"({"server":0.)" + kMiBZeros + "5}",
                  "cannot read number 0." + kMiBZeros.substr(0, 62) +
                      "... into profile field \"server\" of type string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parse, KelvinSignMatchesK) {
  // U+212A folds to "k"; "pkcs12" is the one key with a "k" in it.
  auto p = Parse(R"({"p\u212aCS12":"QQ==","Pkcs12_Password":"p","ca":"x"})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The value lands in EncodedClientPKCS12, which shows that the folded key matched "pkcs12"
  // rather than being skipped as unknown.
  EXPECT_EQ(p->EncodedClientPKCS12, "QQ==");
  EXPECT_EQ(p->ClientPKCS12Password, "p");
}

TEST(Parse, FillsEveryField) {
  auto p = Parse(R"({"ca":"Y2E=","pkcs12":"cDEy","pkcs12_password":"pw","username":"u",)"
                 R"("password":"secret","token":"t","server":"s:1","server_list_url":"https://l",)"
                 R"("server_ping_count":-5})");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // The initialiser follows VPNProfile's member order, which matches the key order that JSON()
  // writes. The negative count -5 is kept as given.
  const VPNProfile want{"Y2E=", "cDEy", "pw", "u", "secret", "t", "s:1", "https://l", -5};
  EXPECT_EQ(*p, want);
}

// An input and the warning messages, in order, that parsing it must log.
struct WarningCase {
  const char* name;
  std::string json;
  std::vector<std::string> warnings;
};

void PrintTo(const WarningCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseWarnings : public ::testing::TestWithParam<WarningCase> {};

// Compares the whole list of captured records, so the order, any missing warning and any extra
// record all fail the test.
TEST_P(ParseWarnings, InOrderAndOnlyWhenDue) {
  LogCapture logs;
  auto p = Parse(GetParam().json);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::vector<std::string> want;
  // Record builds each expected line in the logger's plain form, so the level and the quoting are
  // checked along with the text.
  for (const auto& w : GetParam().warnings) want.push_back(Record("warning", w));
  EXPECT_EQ(logs.Records(), want);
}

// These three messages are the only warnings the table below expects.
const std::string kNoCA = "profile does not contain a CA certificate";
const std::string kNoIdentity = "profile does not contain a PKCS12 identity";
const std::string kNoPassword = "profile does not contain a password to decrypt PKCS12 identity";

// A missing or null ca gives kNoCA, always first. A missing pkcs12 gives kNoIdentity. A missing
// password gives kNoPassword only when pkcs12 is present, so Empty and PasswordWithoutIdentity get
// no password warning.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseWarnings,
    ::testing::Values(
        WarningCase{"Empty", "{}", {kNoCA, kNoIdentity}},
        WarningCase{"NullsAreMissing", R"({"ca":null,"pkcs12":null})", {kNoCA, kNoIdentity}},
        WarningCase{"IdentityWithoutPassword", R"({"pkcs12":"QQ=="})", {kNoCA, kNoPassword}},
        WarningCase{"AllThere", R"({"ca":"QQ==","pkcs12":"QQ==","pkcs12_password":"x"})", {}},
        WarningCase{
            "PasswordWithoutIdentity", R"({"ca":"x","pkcs12_password":"x"})", {kNoIdentity}},
        WarningCase{"OnlyCA", R"({"ca":"QQ=="})", {kNoIdentity}}),
    [](const auto& info) { return std::string(info.param.name); });

// Even a profile read from "{}" writes all nine keys in a fixed order, with empty strings and a
// count of 0 rather than omitted keys. Reading that output back gives an equal profile. The
// capture keeps the warnings for "{}" out of stderr.
TEST(ProfileJSON, EmptyProfileWritesAllNineKeys) {
  LogCapture logs;
  auto p = Parse("{}");
  ASSERT_TRUE(p.has_value());
  auto json = p->JSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"({"ca":"","pkcs12":"","pkcs12_password":"","username":"","password":"","token":"",)"
            R"("server":"","server_list_url":"","server_ping_count":0})");
  auto again = Parse(*json);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *p);
}

// Any text in UTF-8, with quotes, backslashes, control characters and NUL.
std::string RandomText(std::mt19937& rng) {
  // The pieces cover JSON's escaped characters, control bytes, DEL, multibyte UTF-8 sequences of
  // two, three and four bytes, characters some encoders escape, and NUL. NUL needs std::string(1,
  // '\0') because a string literal would end at it.
  static const std::string kPieces[] = {"a",
                                        "Z",
                                        "0",
                                        " ",
                                        "\"",
                                        "\\",
                                        "/",
                                        "\n",
                                        "\t",
                                        "\x1f",
                                        "\x7f",
                                        "\xc3\xa9",
                                        "\xe2\x82\xac",
                                        "\xf0\x9f\x98\x80",
                                        "<",
                                        "&",
                                        ":",
                                        "\xe2\x80\xa8",
                                        std::string(1, '\0')};
  std::string out;
  // Each text gets 0 to 11 pieces, so empty fields come up as well.
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) out += kPieces[rng() % std::size(kPieces)];
  return out;
}

TEST(ProfileJSON, AnyProfileSurvivesRepeatedWritesAndReads) {
  // The fixed seed makes every run generate the same 300 profiles, so a failure can be reproduced.
  std::mt19937 rng(42);
  // The count is drawn from zero, ±1 and both int64 extremes, the values most likely to be mangled
  // by a number conversion.
  const std::int64_t counts[] = {0, 1, -1, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  LogCapture logs;  // the warnings of the reads are not under test here
  for (int round = 0; round < 300; ++round) {
    VPNProfile p{RandomText(rng), RandomText(rng), RandomText(rng),
                 RandomText(rng), RandomText(rng), RandomText(rng),
                 RandomText(rng), RandomText(rng), counts[rng() % std::size(counts)]};
    VPNProfile current = p;
    // Each profile is written and read three times. Every read is compared with the original p,
    // not just with the previous pass, so drift that builds up over passes is caught too.
    for (int pass = 0; pass < 3; ++pass) {
      auto json = current.JSON();
      ASSERT_TRUE(json.has_value());
      // Compact output must be a single line; a newline inside a string has to appear escaped.
      ASSERT_EQ(json->find('\n'), std::string::npos) << "compact output";
      auto back = Parse(*json);
      ASSERT_TRUE(back.has_value()) << back.error().Message() << " in " << *json;
      ASSERT_EQ(*back, p) << *json;
      current = *back;
    }
  }
}

// Text that is not valid UTF-8 does not make JSON() fail. The stray byte comes back as the three
// bytes expected below, and the bytes around it survive.
TEST(ProfileJSON, TextThatIsNotUtf8IsStillWritten) {
  LogCapture logs;
  VPNProfile p;
  p.Username =
      "a\xff"
      "b";
  auto json = p.JSON();
  ASSERT_TRUE(json.has_value());
  auto back = Parse(*json);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Username,
            "a\xef\xbf\xbd"
            "b");
}

// String() shows server and username as they are, unquoted even with spaces or brackets, and
// "<nil>" for clientCN when there is no identity. It logs nothing, even with every field empty.
TEST(ProfileString, WithoutIdentityShowsNilAndWritesNothing) {
  LogCapture logs;
  VPNProfile p;
  p.Server = "[::1]:443";
  p.Username = "user name";
  EXPECT_EQ(p.String(), "[VPNProfile server=[::1]:443 username=user name clientCN=<nil>]");
  EXPECT_EQ(VPNProfile{}.String(), "[VPNProfile server= username= clientCN=<nil>]");
  EXPECT_TRUE(logs.Records().empty());
}

}  // namespace
}  // namespace qirna::profile
