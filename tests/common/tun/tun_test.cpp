// The counter registry and the published traffic counters.
#include "common/tun/tun.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qirna::tun {
namespace {

// Init runs twice, yet each name still resolves to its aggr counter, so the repeat neither fails
// the test nor rebinds the names.
TEST(TrafficCounters, PublishedOnceUnderTheirNames) {
  Init();
  Init();
  const char* const kNames[] = {"vpn.net.bytes_in", "vpn.net.bytes_out", "vpn.net.packets_in",
                                "vpn.net.packets_out"};
  Counter* const kCounters[] = {&aggrBytesIn, &aggrBytesOut, &aggrPacketsIn, &aggrPacketsOut};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(FindCounter(kNames[i]), kCounters[i]) << kNames[i];

  // A name is published once.
  Counter intruder;
  // Publishing a taken name returns an error and keeps the first counter bound. Lookup matches
  // whole names only, so a prefix yields nullptr.
  const auto again = PublishCounter("vpn.net.bytes_in", intruder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "counter name already published: vpn.net.bytes_in");
  EXPECT_EQ(FindCounter("vpn.net.bytes_in"), &aggrBytesIn);
  EXPECT_EQ(FindCounter("vpn.net.bytes"), nullptr);
}

TEST(TrafficCounters, AddAndSetFromManyThreads) {
  static Counter counter;  // published counters live until the process ends
  ASSERT_TRUE(PublishCounter("test.tun.concurrent", counter));
  constexpr int kThreads = 8;
  constexpr int kAdds = 100000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([] {
        // Each add looks the counter up again, so registry reads run concurrently too; no update
        // may be lost: 3 × 8 × 100000 = 2400000.
        for (int i = 0; i < kAdds; ++i) FindCounter("test.tun.concurrent")->Add(3);
      });
    }
  }
  EXPECT_EQ(counter.Value(), std::int64_t{3} * kThreads * kAdds);
  counter.Set(-7);
  bool listed = false;
  // The listing reports the value set just before, not the earlier sum.
  for (const auto& [name, value] : PublishedCounters()) {
    if (name == "test.tun.concurrent") listed = value == -7;
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace qirna::tun
