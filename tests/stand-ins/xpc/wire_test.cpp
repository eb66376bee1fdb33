// The stand-in's dictionaries and wire form: typed getters, one-line
// descriptions, and strict decoding of packets from any other program.
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stand-ins/xpc/dictionary.h"
#include "stand-ins/xpc/event.h"
#include "stand-ins/xpc/wire.h"

namespace qirna::xpc {
namespace {

// A getter asked for the other type reads as 0 or nullopt and never converts, so "1.0" is not read
// as an int. SetString on "type" replaces the int under that key instead of adding a second entry,
// which is why Count stays 2.
TEST(Dictionary, MissingKeysAndWrongTypesReadAsZeroOrNone) {
  Dictionary d;
  d.SetInt64("type", 1);
  d.SetString("version", "1.0");
  EXPECT_EQ(d.GetInt64("type"), 1);
  EXPECT_EQ(d.GetString("version"), "1.0");
  EXPECT_EQ(d.GetInt64("missing"), 0);
  EXPECT_EQ(d.GetString("missing"), std::nullopt);
  EXPECT_EQ(d.GetInt64("version"), 0);
  EXPECT_EQ(d.GetString("type"), std::nullopt);
  d.SetString("type", "now a string");
  EXPECT_EQ(d.GetInt64("type"), 0);
  EXPECT_EQ(d.Count(), 2u);
}

// A dictionary built here, not decoded from a connection, has no sender to reply to, so it gives
// neither a reply nor a remote connection.
TEST(Dictionary, LocallyMadeRequestHasNoReplyOrRemote) {
  Dictionary d;
  d.SetInt64("type", 1);
  EXPECT_EQ(Dictionary::CreateReply(d), std::nullopt);
  EXPECT_EQ(d.RemoteConnection(), nullptr);
}

// Quote, backslash and newline get backslash escapes, and other control or non-ASCII bytes are
// written as \xNN, so a value holding a newline still gives one line.
TEST(Description, IsOneLineWhateverTheValues) {
  Dictionary d;
  d.SetInt64("type", -3);
  d.SetString("socket", "a\"b\\c\nd\x01\xff");
  EXPECT_EQ(d.Description(), R"(<dictionary: { count = 2, contents = "type" => <int64: -3>, )"
                             R"("socket" => <string: "a\"b\\c\nd\x01\xff"> }>)");
  EXPECT_EQ(Event(ErrorKind::ConnectionInterrupted).Description(),
            R"(<error: { count = 1, contents = "XPCErrorDescription" => )"
            R"(<string: "Connection interrupted"> }>)");
}

// A description cut to a bound is the start of the whole one, wherever the
// bound falls (in a key, in a value escaped by number, past the end).
TEST(Description, CutToABoundIsTheStartOfTheWhole) {
  Dictionary d;
  d.SetString("k\x01", std::string(300, '\xff'));
  d.SetInt64("n", -5);
  d.SetString("s", "tail");
  // The event's description must equal the dictionary's before the cut comparisons below mean
  // anything, since both are checked against `whole`.
  const Event event(d);
  const std::string whole = d.Description();
  ASSERT_EQ(event.Description(), whole);
  // The bounds include 0, one short of the end, the exact size and a bound past the end. substr
  // past the size returns the whole string, so a bound beyond the description must give it uncut.
  for (std::size_t max :
       {std::size_t{0}, std::size_t{1}, std::size_t{40}, std::size_t{44}, std::size_t{45},
        std::size_t{513}, whole.size() - 1, whole.size(), whole.size() + 10}) {
    EXPECT_EQ(d.Description(max), whole.substr(0, max)) << max;
    EXPECT_EQ(event.Description(max), whole.substr(0, max)) << max;
  }
  // An error event's description is cut by the same rule.
  const Event error(ErrorKind::MessageInvalid);
  EXPECT_EQ(error.Description(10), error.Description().substr(0, 10));
}

// Entries are compared as an ordered list, so insertion order must survive. Sorted, the keys would
// read empty, max, min, text instead of min, max, text, empty. The int64 extremes and the empty
// string must also come back unchanged.
TEST(Wire, RoundTripKeepsOrderTypesAndExtremes) {
  Dictionary d;
  d.SetInt64("min", std::numeric_limits<std::int64_t>::min());
  d.SetInt64("max", std::numeric_limits<std::int64_t>::max());
  d.SetString("text", "ünïcode and \"quotes\"\n");
  d.SetString("empty", "");
  auto packet = wire::Encode(true, d);
  ASSERT_TRUE(packet);
  auto back = wire::Decode(*packet);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->reply);
  ASSERT_EQ(back->body.Entries(), d.Entries());
}

// The exact text: reply first, then body with its members in insertion order, and no whitespace.
TEST(Wire, EncodesTheDocumentedForm) {
  Dictionary d;
  d.SetInt64("type", 1);
  d.SetString("version", "v");
  EXPECT_EQ(wire::Encode(false, d), R"({"reply":false,"body":{"type":1,"version":"v"}})");
}

// One string of kMaxPacketSize bytes plus the envelope is over the bound, so Encode gives nullopt
// rather than a cut packet.
TEST(Wire, RefusesToEncodeAnOversizedMessage) {
  Dictionary d;
  d.SetString("big", std::string(wire::kMaxPacketSize, 'x'));
  EXPECT_EQ(wire::Encode(false, d), std::nullopt);
}

// {"reply":true,"body":{...}} with these members, in this order.
std::string PacketWithKeys(const std::vector<std::string>& keys) {
  std::string body;
  for (const auto& key : keys) body += (body.empty() ? "\"" : ",\"") + key + "\":1";
  return R"({"reply":true,"body":{)" + body + "}}";
}

// Gives k0 to k{count-1}, all distinct.
std::vector<std::string> Keys(std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
  return keys;
}

TEST(Wire, MessagesHaveAtMostTheBoundOfKeys) {
  auto most = wire::Decode(PacketWithKeys(Keys(wire::kMaxKeys)));
  ASSERT_TRUE(most);
  EXPECT_EQ(most->body.Count(), wire::kMaxKeys);
  EXPECT_EQ(wire::Decode(PacketWithKeys(Keys(wire::kMaxKeys + 1))), std::nullopt);
  // A repeated key counts each time.
  auto repeated = Keys(wire::kMaxKeys);
  // This list has kMaxKeys + 1 members but only kMaxKeys distinct keys. It is still refused
  // because members are counted, not distinct keys.
  repeated.push_back("k0");
  EXPECT_EQ(wire::Decode(PacketWithKeys(repeated)), std::nullopt);

  // Nor is a message with more keys sent.
  Dictionary d;
  // The encoder keeps the same bound: kMaxKeys entries encode, and one more gives nullopt.
  for (const auto& key : Keys(wire::kMaxKeys)) d.SetInt64(key, 1);
  EXPECT_TRUE(wire::Encode(false, d));
  d.SetInt64("one more", 1);
  EXPECT_EQ(wire::Encode(false, d), std::nullopt);
}

TEST(Wire, RepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
  // Members of the envelope may come in either order. The second "a" replaces the int with a
  // string but keeps a's first place.
  auto packet = wire::Decode(R"({"body":{"a":1,"b":"x","a":"last"},"reply":false})");
  ASSERT_TRUE(packet);
  EXPECT_FALSE(packet->reply);
  const std::vector<std::pair<std::string, Dictionary::Value>> want = {{"a", "last"}, {"b", "x"}};
  EXPECT_EQ(packet->body.Entries(), want);
}

TEST(Wire, BytesThatAreNotUTF8TravelAsReplacementCharacters) {
  Dictionary d;
  d.SetString("s", "a\xff");
  auto packet = wire::Encode(false, d);
  ASSERT_TRUE(packet);
  auto back = wire::Decode(*packet);
  ASSERT_TRUE(back);
  // 0xFF is not UTF-8, so it becomes U+FFFD, whose UTF-8 bytes are EF BF BD. The round trip
  // therefore does not give back the bytes that were sent.
  EXPECT_EQ(back->body.GetString("s"), "a\xEF\xBF\xBD");
}

struct MalformedCase {
  const char* name;
  std::string packet;
};

// Test names show the case's name, not its bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class WireMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(WireMalformed, IsRejected) {
  EXPECT_EQ(wire::Decode(GetParam().packet), std::nullopt);
}

// The envelope must be an object holding reply (a bool) and body (an object), each exactly once,
// with nothing before or after. Body values may only be an int64 or a string without NUL.
// NulAfterTheObject's length of 26 is the 24-byte object plus the NUL and the x, which a C string
// would drop. BeyondInt64 is 2^63, one past the largest int64.
INSTANTIATE_TEST_SUITE_P(
    Packets, WireMalformed,
    ::testing::Values(
        MalformedCase{"Empty", ""}, MalformedCase{"NotJSON", "hello"},
        MalformedCase{"Truncated", R"({"reply":true,"body":{"type":1)"},
        MalformedCase{"Array", R"([true,{}])"}, MalformedCase{"Object", R"({})"},
        MalformedCase{"NoBody", R"({"reply":true})"}, MalformedCase{"NoReply", R"({"body":{}})"},
        MalformedCase{"ReplyNotBool", R"({"reply":1,"body":{}})"},
        MalformedCase{"BodyNotObject", R"({"reply":true,"body":[]})"},
        MalformedCase{"ExtraKey", R"({"reply":true,"body":{},"id":1})"},
        MalformedCase{"ReplyTwice", R"({"reply":true,"reply":false,"body":{}})"},
        MalformedCase{"BodyTwice", R"({"reply":true,"body":{"a":1},"body":{}})"},
        MalformedCase{"ByteOrderMark", "\xEF\xBB\xBF{\"reply\":true,\"body\":{}}"},
        MalformedCase{"NulAfterTheObject", std::string("{\"reply\":true,\"body\":{}}\0x", 26)},
        MalformedCase{"TrailingValue", R"({"reply":true,"body":{}} {})"},
        MalformedCase{"LoneSurrogate", R"({"reply":true,"body":{"s":"\ud800"}})"},
        MalformedCase{"FloatValue", R"({"reply":true,"body":{"type":1.5}})"},
        MalformedCase{"BoolValue", R"({"reply":true,"body":{"type":true}})"},
        MalformedCase{"NullValue", R"({"reply":true,"body":{"type":null}})"},
        MalformedCase{"NestedValue", R"({"reply":true,"body":{"type":{"a":1}}})"},
        MalformedCase{"BeyondInt64", R"({"reply":true,"body":{"type":9223372036854775808}})"},
        MalformedCase{"NulInString", R"({"reply":true,"body":{"s":"a\u0000b"}})"},
        MalformedCase{"NulInKey", R"({"reply":true,"body":{"a\u0000":1}})"},
        MalformedCase{"InvalidUTF8", "{\"reply\":true,\"body\":{\"s\":\"\xff\"}}"},
        MalformedCase{"Oversized", R"({"reply":true,"body":{"s":")" +
                                       std::string(wire::kMaxPacketSize, 'x') + R"("}})"},
        MalformedCase{"DeeplyNested", std::string(20000, '[') + std::string(20000, ']')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qirna::xpc
