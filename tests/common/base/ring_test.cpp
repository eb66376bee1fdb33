// Ring<T, N>: blocking while full and while empty, the rendezvous, closing
// with either side blocked, values passed in order and exactly once under
// load (also with every thread on one processor, where the sides must not
// look), and sides that sleep rather than spin while they wait.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/ring.h"

namespace qirna {
namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is not blocked to have finished; only used to
// show that a thread is still blocked.
constexpr auto kBlocked = 50ms;

template <class F>
bool StillRunning(const std::future<F>& f) {
  return f.wait_for(kBlocked) == std::future_status::timeout;
}

// Not looking, and looking long enough for the other side to act meanwhile.
constexpr std::chrono::microseconds kLooks[] = {0us, 200us};

using IntRing = Ring<int, 10>;

TEST(Ring, SendBlocksWhileFull) {
  for (std::size_t capacity : {1u, 2u, 10u})
    for (const auto look : kLooks) {
      SCOPED_TRACE(::testing::Message() << capacity << " look " << look.count());
      IntRing ring(capacity, look);
      EXPECT_EQ(ring.Capacity(), capacity);
      for (std::size_t i = 0; i < capacity; ++i) EXPECT_TRUE(ring.Send(static_cast<int>(i)));
      EXPECT_EQ(ring.Size(), capacity);
      auto blocked = std::async(std::launch::async, [&] { return ring.Send(-1); });
      EXPECT_TRUE(StillRunning(blocked));
      EXPECT_EQ(ring.Receive(), 0);  // first in, first out
      EXPECT_TRUE(blocked.get());
      for (std::size_t i = 1; i < capacity; ++i) EXPECT_EQ(ring.Receive(), static_cast<int>(i));
      EXPECT_EQ(ring.Receive(), -1);
      EXPECT_EQ(ring.TryReceive(), std::nullopt);
      EXPECT_EQ(ring.Size(), 0u);
    }
}

TEST(Ring, SendEachPutsInWhatFitsInOrder) {
  for (const auto look : kLooks) {
    SCOPED_TRACE(look.count());
    IntRing ring(3, look);
    const std::vector<int> values = {1, 2, 3, 4, 5, 6, 7};
    auto sender =
        std::async(std::launch::async, [&] { return ring.SendEach(values.begin(), values.end()); });
    EXPECT_TRUE(StillRunning(sender));
    EXPECT_EQ(ring.Size(), 3u);
    // One taken: the next goes in, and the sender waits again.
    EXPECT_EQ(ring.Receive(), 1);
    EXPECT_TRUE(StillRunning(sender));
    EXPECT_EQ(ring.Size(), 3u);
    for (const int v : {2, 3, 4, 5, 6, 7}) EXPECT_EQ(ring.Receive(), v);
    EXPECT_TRUE(sender.get());

    // Closed while it waits for room: the values not yet in are not sent.
    auto cut =
        std::async(std::launch::async, [&] { return ring.SendEach(values.begin(), values.end()); });
    EXPECT_TRUE(StillRunning(cut));
    ring.Close();
    EXPECT_FALSE(cut.get());
    for (const int v : {1, 2, 3}) EXPECT_EQ(ring.Receive(), v);
    EXPECT_EQ(ring.Receive(), std::nullopt);
  }
}

TEST(Ring, ReceiveBlocksUntilAValueArrives) {
  for (std::size_t capacity : {0u, 3u})
    for (const auto look : kLooks) {
      SCOPED_TRACE(::testing::Message() << capacity << " look " << look.count());
      Ring<std::string, 10> ring(capacity, look);
      auto receiver = std::async(std::launch::async, [&] { return ring.Receive(); });
      EXPECT_TRUE(StillRunning(receiver));
      EXPECT_TRUE(ring.Send("event"));
      EXPECT_EQ(receiver.get(), "event");
    }
}

TEST(Ring, RendezvousSendCompletesOnlyOnceReceived) {
  Ring<std::unique_ptr<int>, 10> ring(0);
  EXPECT_EQ(ring.Size(), 0u);
  EXPECT_FALSE(ring.Looks());
  auto sender = std::async(std::launch::async, [&] { return ring.Send(std::make_unique<int>(7)); });
  EXPECT_TRUE(StillRunning(sender));
  EXPECT_EQ(ring.Size(), 0u);  // nothing is buffered
  auto got = ring.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(ring.TryReceive(), std::nullopt);

  // Closed before anyone took it: the send fails and nobody gets the value.
  auto cut = std::async(std::launch::async, [&] { return ring.Send(std::make_unique<int>(8)); });
  EXPECT_TRUE(StillRunning(cut));
  ring.Close();
  EXPECT_FALSE(cut.get());
  EXPECT_EQ(ring.Receive(), std::nullopt);
}

TEST(Ring, CloseWakesWaitersAndDrains) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::chrono::microseconds look;
  };
  for (const Case c : {Case{"rendezvous", 0, 0us}, Case{"buffered", 2, 0us},
                       Case{"buffered, looking", 2, kLooks[1]}}) {
    SCOPED_TRACE(c.name);
    {  // a blocked receiver gets nothing
      IntRing ring(c.capacity, c.look);
      auto receiver = std::async(std::launch::async, [&] { return ring.Receive(); });
      EXPECT_TRUE(StillRunning(receiver));
      ring.Close();
      EXPECT_EQ(receiver.get(), std::nullopt);
      EXPECT_FALSE(ring.Send(1));  // later sends fail
      EXPECT_EQ(ring.Receive(), std::nullopt);
    }
    {  // a blocked sender fails, and its value is never received
      IntRing ring(c.capacity, c.look);
      for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(ring.Send(10 + static_cast<int>(i)));
      auto sender = std::async(std::launch::async, [&] { return ring.Send(99); });
      EXPECT_TRUE(StillRunning(sender));
      ring.Close();
      EXPECT_FALSE(sender.get());
      // What was sent before the close is still there, in order.
      for (std::size_t i = 0; i < c.capacity; ++i)
        EXPECT_EQ(ring.Receive(), 10 + static_cast<int>(i));
      EXPECT_EQ(ring.Receive(), std::nullopt);
      EXPECT_EQ(ring.TryReceive(), std::nullopt);
    }
  }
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

// Processor time the thread has used.
std::chrono::nanoseconds ThreadCPU(std::thread& t) {
  clockid_t clock;
  EXPECT_EQ(::pthread_getcpuclockid(t.native_handle(), &clock), 0);
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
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
    EXPECT_LT(ThreadCPU(receiver), kMostCPU);
    ring.Send(1);
    receiver.join();
  }
  {  // a sender while the ring is full and the receiver is away
    IntRing ring(10, 50us);
    const std::vector<int> values(11, 1);
    std::thread sender([&] { EXPECT_TRUE(ring.SendEach(values.begin(), values.end())); });
    std::this_thread::sleep_for(kWait);
    EXPECT_LT(ThreadCPU(sender), kMostCPU);
    EXPECT_EQ(ring.Receive(), 1);
    sender.join();
  }
}

}  // namespace
}  // namespace qirna
