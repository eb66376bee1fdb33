// The records derived from a profile: server splitting, configuration, and
// the JSON forms of the shared client records.
#include <gtest/gtest.h>

#include "common/profile/base64.h"
#include "common/profile/profile.h"
#include "tests/support/testing/log_capture.h"

namespace qirna::profile {
namespace {

using testing::LogCapture;
using testing::Record;

// The server text to split, the host and port a successful split must give, and `fails` for inputs
// that must give an empty VPNServer plus an error record. Host and port are ignored in failing
// rows.
struct ServerCase {
  const char* name;
  std::string server;
  std::string host;
  std::int64_t port;
  bool fails = false;
};

void PrintTo(const ServerCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerSplit : public ::testing::TestWithParam<ServerCase> {};

// VPNServer() reports failure through its result and the log rather than by returning an error. A
// failure is an all-default record plus one error record.
TEST_P(ServerSplit, GivesHostAndPortOrAnEmptyRecord) {
  const ServerCase& c = GetParam();
  VPNProfile p;
  p.Server = c.server;
  LogCapture logs;
  const common::VPNServer s = p.VPNServer();
  if (c.fails) {
    EXPECT_EQ(s, common::VPNServer{});
    // The text as stored, without the ":443" added for the split.
    EXPECT_EQ(logs.Records(), std::vector{Record("error", "invalid server address: " + c.server)});
    return;
  }
  EXPECT_TRUE(logs.Records().empty());
  // On success the region is empty, and the port type and protocol are fixed at "tcp" and
  // "simpletunnelext" whatever the text says.
  EXPECT_EQ(s, (common::VPNServer{"", c.host, c.port, "tcp", "simpletunnelext"}));
}

// The rows pin down these rules. A missing port, or one that is not a signed decimal int64, falls
// back to 443 and keeps the host; this covers a service name, a space, hex, a bare or doubled
// sign, and an overflow. A parsed port is not range-checked, so 0, -1, 70000 and both int64
// extremes pass through, and leading zeros or a plus sign are accepted. An IPv6 address needs
// brackets at the very start, followed by ":" and an optional port. "[host]" with no colon fails.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerSplit,
    ::testing::Values(ServerCase{"Empty", "", "", 443},
                      ServerCase{"HostOnly", "vpn.example.com", "vpn.example.com", 443},
                      ServerCase{"HostAndPort", "vpn.example.com:1194", "vpn.example.com", 1194},
                      ServerCase{"IPv4", "10.0.0.1:8443", "10.0.0.1", 8443},
                      ServerCase{"TrailingColon", "vpn:", "vpn", 443},
                      ServerCase{"ServiceName", "vpn:https", "vpn", 443},
                      ServerCase{"SpaceInPort", "vpn: 80", "vpn", 443},
                      ServerCase{"PortOnly", ":80", "", 80},
                      ServerCase{"ZeroPort", "vpn:0", "vpn", 0},
                      ServerCase{"NegativePort", "vpn:-1", "vpn", -1},
                      ServerCase{"PlusSign", "vpn:+8080", "vpn", 8080},
                      ServerCase{"SignOnly", "vpn:+", "vpn", 443},
                      ServerCase{"DoubleSign", "vpn:--1", "vpn", 443},
                      ServerCase{"AbovePortRange", "vpn:70000", "vpn", 70000},
                      ServerCase{"MaxInt64", "vpn:9223372036854775807", "vpn", INT64_MAX},
                      ServerCase{"MinInt64", "vpn:-9223372036854775808", "vpn", INT64_MIN},
                      ServerCase{"OutOfRange", "vpn:9223372036854775808", "vpn", 443},
                      ServerCase{"FarOutOfRange", "vpn:99999999999999999999999", "vpn", 443},
                      ServerCase{"HexPort", "vpn:0x50", "vpn", 443},
                      ServerCase{"LeadingZeros", "vpn:0080", "vpn", 80},
                      ServerCase{"BracketedIPv6", "[2001:db8::1]:443", "2001:db8::1", 443},
                      ServerCase{"BracketedIPv6OddPort", "[::1]:9", "::1", 9},
                      ServerCase{"ZoneInBrackets", "[fe80::1%eth0]:1194", "fe80::1%eth0", 1194},
                      ServerCase{"BracketedName", "[vpn]:1", "vpn", 1},
                      ServerCase{"EmptyBrackets", "[]:1", "", 1},
                      ServerCase{"BareIPv6", "2001:db8::1", "", 0, true},
                      ServerCase{"BareIPv6WithPort", "2001:db8::1:443", "", 0, true},
                      ServerCase{"BracketsWithoutPort", "[2001:db8::1]", "", 0, true},
                      ServerCase{"BracketsColonNoPort", "[::1]:", "::1", 443},
                      ServerCase{"ZoneUnbracketed", "fe80%eth0:1", "", 0, true},
                      ServerCase{"ZoneUnbracketedNoPort", "fe80%eth0", "", 0, true},
                      ServerCase{"OpenBracketOnly", "[vpn", "", 0, true},
                      ServerCase{"OpenBracketWithPort", "[vpn:1", "", 0, true},
                      ServerCase{"CloseBracketOnly", "vpn]:1", "", 0, true},
                      ServerCase{"BracketNotBeforeColon", "[vpn]x:1", "", 0, true},
                      ServerCase{"ColonAfterBracketTwice", "[::1]:1:2", "", 0, true},
                      ServerCase{"SecondOpenBracket", "[[vpn]:1", "", 0, true},
                      ServerCase{"SecondCloseBracket", "[vpn]:1]", "", 0, true},
                      ServerCase{"BracketInPort", "vpn:[1]", "", 0, true},
                      ServerCase{"NotAtStart", "a[vpn]:1", "", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The record quotes at most 64 bytes of a server text, however long.
TEST(ServerSplit, LongServerTextIsCutInTheRecord) {
  // An unclosed bracket followed by a mebibyte fails. The record quotes "[" and 63 letters, 64
  // bytes in all, then "...".
  VPNProfile p;
  p.Server = "[" + std::string(1 << 20, 'v');
  LogCapture logs;
  EXPECT_EQ(p.VPNServer(), common::VPNServer{});
  EXPECT_EQ(logs.Records(), std::vector{Record("error", "invalid server address: [" +
                                                            std::string(63, 'v') + "...")});
}

TEST(VPNConfiguration, HoldsTheCAAsPEM) {
  VPNProfile p;
  p.EncodedCA = base64::Encode("DER bytes");
  LogCapture logs;
  const common::VPNConfiguration c = p.VPNConfiguration();
  // For this short input the PEM block is the header line, the base64 text on one line, and the
  // footer line, each ending in a newline.
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + base64::Encode("DER bytes") +
                          "\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(c.CA, pem);
  // NoRoute is not taken from the profile and stays false.
  EXPECT_FALSE(c.NoRoute);
  EXPECT_TRUE(logs.Records().empty());
  // In JSON the CA is base64 of the PEM text, not of the DER bytes.
  nlohmann::ordered_json j = c;
  EXPECT_EQ(j.dump(), R"({"ca":")" + base64::Encode(pem) + R"(","no_route":false})");
}

// An empty CA still gives the header and footer, with no line between them.
TEST(VPNConfiguration, EmptyCAGivesAnEmptyBlock) {
  VPNProfile p;
  EXPECT_EQ(p.VPNConfiguration().CA, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
}

// A CA that fails to decode gives an entirely default configuration plus an error record. Offset 7
// of "QUJD\nRA=x" is the "=" followed by "x", so the newline at offset 4 was passed over.
TEST(VPNConfiguration, IsEmptyWhenTheCAIsNotBase64) {
  VPNProfile p;
  p.EncodedCA = "QUJD\nRA=x";
  LogCapture logs;
  const common::VPNConfiguration c = p.VPNConfiguration();
  EXPECT_EQ(c, common::VPNConfiguration{});
  EXPECT_EQ(logs.Records(), std::vector{Record("error",
                                               "error base64 decoding CA: illegal "
                                               "base64 data at input byte 7")});
  nlohmann::ordered_json j = c;
  // A default configuration writes its CA as null, not as an empty string.
  EXPECT_EQ(j.dump(), R"({"ca":null,"no_route":false})");
}

// Unlike the newline above, the space at offset 4 is refused. CA() returns the bare decoding
// message, without the "error base64 decoding CA: " prefix of the logged record.
TEST(VPNConfiguration, CAErrorIsReturnedAsWell) {
  VPNProfile p;
  p.EncodedCA = "QUJD RA==";
  LogCapture logs;
  auto ca = p.CA();
  ASSERT_FALSE(ca.has_value());
  EXPECT_EQ(ca.error().Message(), "illegal base64 data at input byte 4");
}

// Keys are written in the order region_id, host, port, port_type, protocol. A negative port is
// written as given, and the constants appear as their text names.
TEST(RecordsJSON, ServerKeysInOrder) {
  const common::VPNServer s{"eu-1", "::1", -7, common::VPNPortTypeTCP,
                            common::VPNProtocolTypeSimpleTunnelExt};
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(), R"({"region_id":"eu-1","host":"::1","port":-7,"port_type":"tcp",)"
                      R"("protocol":"simpletunnelext"})");
}

// Strings that were not set are written as "", the certificate as null, and its key "Certificate"
// is capitalised, unlike the others.
TEST(RecordsJSON, EmptyCredential) {
  common::VPNCredential c;
  c.Dynamic = true;
  c.Token = "t";
  c.SharedSecret = "s";
  nlohmann::ordered_json j = c;
  EXPECT_EQ(j.dump(),
            R"({"dynamic":true,"username":"","password":"","token":"t","shared_secret":"s",)"
            R"("Certificate":null})");
}

}  // namespace
}  // namespace qirna::profile
