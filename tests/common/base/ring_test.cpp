// Ring<T, N>: what it shares with Channel (queue_cases.h), with and without
// the look; values passed in order and exactly once under load, also with
// every thread on one processor, where the sides must not look; closing in
// the middle of the traffic; and sides that sleep rather than spin while
// they wait.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/ring.h"
#include "tests/common/base/queue_cases.h"
#include "tests/support/testing/thread_cpu.h"

namespace qirna {
namespace {

using namespace std::chrono_literals;

// Not looking, and looking long enough for the other side to act meanwhile.
constexpr std::chrono::microseconds kLooks[] = {0us, 200us};

using IntRing = Ring<int, 10>;

// The cases Ring shares with Channel, with each look.
template <class Case>
void WithEachLook(Case run) {
  for (const auto look : kLooks) {
    SCOPED_TRACE(::testing::Message() << "look " << look.count());
    run([look](auto type, std::size_t capacity) {
      return std::make_unique<Ring<typename decltype(type)::type, 10>>(capacity, look);
    });
  }
}

TEST(Ring, SendBlocksWhileFull) {
  WithEachLook([](auto make) { testing::SendBlocksWhileFull(make); });
}

TEST(Ring, SendEachPutsInWhatFitsInOrder) {
  WithEachLook([](auto make) { testing::SendEachPutsInWhatFitsInOrder(make); });
}

TEST(Ring, ReceiveBlocksUntilAValueArrives) {
  WithEachLook([](auto make) { testing::ReceiveBlocksUntilAValueArrives(make); });
}

TEST(Ring, Rendezvous) {
  WithEachLook([](auto make) {
    testing::RendezvousSendCompletesOnlyOnceReceived(make);
    testing::RendezvousSendersWaitTheirTurn(make);
    // A rendezvous never looks: its sender waits for a receiver in any case.
    EXPECT_FALSE(make(std::type_identity<int>{}, 0)->Looks());
  });
}

TEST(Ring, CloseWakesWaitersAndDrains) {
  WithEachLook([](auto make) { testing::CloseWakesWaitersAndDrains(make); });
}

TEST(Ring, EveryValueIsReceivedExactlyOnce) {
  WithEachLook([](auto make) { testing::EveryValueIsReceivedExactlyOnce(make); });
}

// Runs `f` on a thread allowed one processor only (the one this thread is
// on), so that every thread it starts shares that processor.
template <class F>
void OnOneProcessor(F f) {
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(std::max(::sched_getcpu(), 0)), &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    ASSERT_EQ(AllowedProcessors(), 1);
    f();
  }).join();
}

// One sender putting in runs of random length, one receiver taking one at
// a time: every value arrives, once, in order.
void PassInOrder(IntRing& ring, int total) {
  std::jthread sender([&] {
    std::mt19937 random(1);
    std::vector<int> run;
    for (int next = 0; next < total;) {
      run.clear();
      const int n = std::min<int>(total - next, 1 + static_cast<int>(random() % 40));
      for (int i = 0; i < n; ++i) run.push_back(next++);
      ASSERT_TRUE(ring.SendEach(run.begin(), run.end()));
    }
  });
  for (int want = 0; want < total; ++want) {
    const auto got = ring.Receive();
    ASSERT_EQ(got, want);
  }
  sender.join();
  EXPECT_EQ(ring.TryReceive(), std::nullopt);
}

TEST(Ring, ValuesPassInOrderUnderLoad) {
  constexpr int kTotal = 200000;
  for (const auto look : kLooks) {
    SCOPED_TRACE(look.count());
    IntRing ring(10, look);
    EXPECT_EQ(ring.Looks(), look.count() > 0 && AllowedProcessors() > 1);
    PassInOrder(ring, kTotal);
  }
}

TEST(Ring, OnOneProcessorTheSidesDoNotLookAndValuesStillPass) {
  OnOneProcessor([] {
    IntRing ring(10, 50us);
    EXPECT_FALSE(ring.Looks());
    PassInOrder(ring, 50000);
  });
}

// Two senders (a second polling thread) and two receivers: every value is
// received exactly once, and each sender's values in its order by whichever
// receiver took them.
TEST(Ring, ManySendersAndReceiversTakeTurns) {
  constexpr int kSenders = 2, kReceivers = 2, kPerSender = 50000;
  for (const auto look : kLooks) {
    SCOPED_TRACE(look.count());
    IntRing ring(10, look);
    std::vector<std::atomic<int>> seen(kSenders * kPerSender);
    std::atomic<bool> ordered{true};
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&] {
        std::vector<int> last(kSenders, -1);
        while (auto v = ring.Receive()) {
          seen[static_cast<std::size_t>(*v)]++;
          const int sender = *v / kPerSender, index = *v % kPerSender;
          if (index <= last[static_cast<std::size_t>(sender)]) ordered = false;
          last[static_cast<std::size_t>(sender)] = index;
        }
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          std::vector<int> run;
          for (int i = 0; i < kPerSender;) {
            run.clear();
            for (int k = 0; k < 7 && i < kPerSender; ++k) run.push_back(s * kPerSender + i++);
            EXPECT_TRUE(ring.SendEach(run.begin(), run.end()));
          }
        });
      }
    }
    // Every send has completed; what is left is still taken after Close.
    ring.Close();
    receivers.clear();
    EXPECT_TRUE(ordered.load());
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
  }
}

// Closed at a random moment while both sides are busy or blocked: both
// return, and the receiver got a gapless prefix of what was sent.
TEST(Ring, CloseInTheMiddleOfTheTraffic) {
  for (const auto look : kLooks)
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(::testing::Message() << look.count() << " round " << round);
      IntRing ring(10, look);
      std::atomic<int> sent{0};
      std::jthread sender([&] {
        std::vector<int> run(5);
        for (int next = 0;; next += 5) {
          for (int i = 0; i < 5; ++i) run[static_cast<std::size_t>(i)] = next + i;
          if (!ring.SendEach(run.begin(), run.end())) return;
          sent = next + 5;
        }
      });
      int received = 0;
      std::jthread closer([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        ring.Close();
      });
      while (auto v = ring.Receive()) {
        ASSERT_EQ(*v, received);
        ++received;
        // A slow receiver now and then, so that the sender blocks too.
        if (received % 64 == 0) std::this_thread::sleep_for(20us);
      }
      sender.join();
      EXPECT_GE(received, sent.load());
    }
}

// A side that waits while the other is away sleeps: over 200 ms of waiting
// it uses a small part of a processor. The bound is loose (a spinning side
// would use all 200 ms) so that a loaded machine does not fail it.
TEST(Ring, WaitingSidesSleep) {
  constexpr auto kWait = 200ms;
  constexpr auto kMostCPU = 40ms;
  {  // a receiver while nobody sends
    IntRing ring(10, 50us);
    std::thread receiver([&] { EXPECT_EQ(ring.Receive(), 1); });
    std::this_thread::sleep_for(kWait);
    EXPECT_LT(testing::ThreadCPU(receiver), kMostCPU);
    ring.Send(1);
    receiver.join();
  }
  {  // a sender while the ring is full and the receiver is away
    IntRing ring(10, 50us);
    const std::vector<int> values(11, 1);
    std::thread sender([&] { EXPECT_TRUE(ring.SendEach(values.begin(), values.end())); });
    std::this_thread::sleep_for(kWait);
    EXPECT_LT(testing::ThreadCPU(sender), kMostCPU);
    EXPECT_EQ(ring.Receive(), 1);
    sender.join();
  }
}

}  // namespace
}  // namespace qirna
