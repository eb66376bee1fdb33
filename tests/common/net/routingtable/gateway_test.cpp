// The default-gateway lookup in private network namespaces set up with veth
// and tun devices (root only).
#include "common/net/routingtable/gateway.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/netns.h"

namespace qirna::testing {
namespace {

struct Lookup {
  std::string ifname;
  std::string gateway;
};

// Calls getDefaultRoute with buffers full of junk and checks that each comes
// back as terminated text followed only by zero bytes.
Lookup LookUp() {
  char ifname[16];
  char gateway[40];
  std::memset(ifname, 'x', sizeof ifname);
  std::memset(gateway, 'x', sizeof gateway);
  getDefaultRoute(ifname, gateway);
  Lookup out;
  for (auto [buf, width, text] : {std::tuple{ifname, sizeof ifname, &out.ifname},
                                  std::tuple{gateway, sizeof gateway, &out.gateway}}) {
    const std::size_t len = ::strnlen(buf, width);
    EXPECT_LT(len, width) << "unterminated";
    *text = std::string(buf, len);
    for (std::size_t i = len; i < width; ++i) EXPECT_EQ(buf[i], '\0') << "byte " << i;
  }
  return out;
}

// A veth pair with 10.9.0.2/24 on v0, both ends up.
const std::vector<std::vector<std::string>> kVeth = {
    {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
    {"addr", "add", "10.9.0.2/24", "dev", "v0"},
    {"link", "set", "v0", "up"},
    {"link", "set", "v1", "up"},
};

TEST(GatewayLookup, DefaultRouteInPrivateNamespace) {
  QIRNA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;
    Lookup want;
  };
  auto with = [](std::vector<std::vector<std::string>> more, bool veth = true) {
    std::vector<std::vector<std::string>> all;
    if (veth) all = kVeth;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"no default route", with({}), {"", ""}},
      {"default route through a router",
       with({{"route", "add", "default", "via", "10.9.0.1", "dev", "v0"}}),
       {"v0", "10.9.0.1"}},
      {"lowest metric wins",
       with({{"route", "add", "default", "via", "10.9.0.1", "dev", "v0", "metric", "200"},
             {"route", "add", "default", "via", "10.9.0.3", "dev", "v0", "metric", "50"}}),
       {"v0", "10.9.0.3"}},
      {"default route of another table is not the system's",
       with({{"route", "add", "default", "via", "10.9.0.1", "dev", "v0", "table", "100"}}),
       {"", ""}},
      {"tun device without a router",
       with({{"tuntap", "add", "dev", "tunq0", "mode", "tun"},
             {"link", "set", "tunq0", "up"},
             {"route", "add", "default", "dev", "tunq0"}},
            false),
       {"tunq0", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPrivateNetns([&] {
      for (const auto& args : c.setup) {
        Ip(args);
        if (::testing::Test::HasFatalFailure()) return;
      }
      const Lookup got = LookUp();
      EXPECT_EQ(got.ifname, c.want.ifname);
      EXPECT_EQ(got.gateway, c.want.gateway);
      // Each call stands alone: a second one answers the same.
      const Lookup again = LookUp();
      EXPECT_EQ(again.ifname, got.ifname);
      EXPECT_EQ(again.gateway, got.gateway);
    });
  }
}

}  // namespace
}  // namespace qirna::testing
