// Start-up of the network-support tables through the protocols module.
#include "client/vpnctk/protocols/protocols.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/cryptoutil/names.h"
#include "common/net/routingtable/routingtable.h"
#include "common/tun/tun.h"

namespace qirna::protocols {
namespace {

// Init runs twice, yet the counts below match a single start-up, so a second call must leave each
// table as the first made it instead of adding to it.
TEST(NetworkSupportStartUp, MakesEachTableOnce) {
  // Nothing exists before start-up (this executable runs no other start-up).
  EXPECT_EQ(routingtable::mainTable(), nullptr);
  // These empty checks hold only because nothing earlier in this process started the tables.
  EXPECT_TRUE(cryptoutil::names().empty());
  EXPECT_TRUE(tun::PublishedCounters().empty());

  Init();
  Init();

  // 19 names and 6 default ciphers after two Init calls show that no entry was registered twice.
  EXPECT_EQ(cryptoutil::names().size(), 19u);
  EXPECT_EQ(cryptoutil::DEFAULT_CIPHERS().size(), 6u);
  const routingtable::RoutingTable* table = routingtable::mainTable();
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->Entries().empty());
  EXPECT_EQ(table->String(), "[RoutingTable entries=]");
  using Published = std::vector<std::pair<std::string, std::int64_t>>;
  // PublishedCounters is compared as an ordered list, so both the name order and each zero start
  // value are fixed here.
  EXPECT_EQ(tun::PublishedCounters(), (Published{{"vpn.net.bytes_in", 0},
                                                 {"vpn.net.bytes_out", 0},
                                                 {"vpn.net.packets_in", 0},
                                                 {"vpn.net.packets_out", 0}}));
}

}  // namespace
}  // namespace qirna::protocols
