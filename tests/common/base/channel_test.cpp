// Channel<T>: bounded blocking sends, the capacity-0 rendezvous, closing,
// values handed between many threads exactly once, and several values sent
// at once.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/channel.h"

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

TEST(Channel, BoundedSendBlocksWhileFull) {
  for (std::size_t capacity : {1u, 2u, 10u}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    EXPECT_EQ(ch.Capacity(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_TRUE(ch.Send(static_cast<int>(i)));
    EXPECT_EQ(ch.Size(), capacity);
    auto blocked = std::async(std::launch::async, [&] { return ch.Send(-1); });
    EXPECT_TRUE(StillRunning(blocked));
    EXPECT_EQ(ch.Receive(), 0);  // first in, first out
    EXPECT_TRUE(blocked.get());
    for (std::size_t i = 1; i < capacity; ++i) EXPECT_EQ(ch.Receive(), static_cast<int>(i));
    EXPECT_EQ(ch.Receive(), -1);
    EXPECT_EQ(ch.TryReceive(), std::nullopt);
  }
}

TEST(Channel, SendEachPutsInWhatFitsInOrder) {
  Channel<int> ch(3);
  const std::vector<int> values = {1, 2, 3, 4, 5, 6, 7};
  auto sender =
      std::async(std::launch::async, [&] { return ch.SendEach(values.begin(), values.end()); });
  EXPECT_TRUE(StillRunning(sender));
  EXPECT_EQ(ch.Size(), 3u);
  for (const int v : values) EXPECT_EQ(ch.Receive(), v);
  EXPECT_TRUE(sender.get());

  // Closed while it waits for room: the values not yet in are not sent.
  auto cut =
      std::async(std::launch::async, [&] { return ch.SendEach(values.begin(), values.end()); });
  EXPECT_TRUE(StillRunning(cut));
  ch.Close();
  EXPECT_FALSE(cut.get());
  for (const int v : {1, 2, 3}) EXPECT_EQ(ch.Receive(), v);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, ReceiveBlocksUntilAValueArrives) {
  for (std::size_t capacity : {0u, 3u}) {
    SCOPED_TRACE(capacity);
    Channel<std::string> ch(capacity);
    auto receiver = std::async(std::launch::async, [&] { return ch.Receive(); });
    EXPECT_TRUE(StillRunning(receiver));
    EXPECT_TRUE(ch.Send("event"));
    EXPECT_EQ(receiver.get(), "event");
  }
}

TEST(Channel, RendezvousSendCompletesOnlyOnceReceived) {
  Channel<std::unique_ptr<int>> ch(0);
  EXPECT_EQ(ch.Size(), 0u);
  auto sender = std::async(std::launch::async, [&] { return ch.Send(std::make_unique<int>(7)); });
  EXPECT_TRUE(StillRunning(sender));
  EXPECT_EQ(ch.Size(), 0u);  // nothing is buffered
  auto got = ch.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  EXPECT_TRUE(sender.get());
  // With no sender waiting there is nothing to take.
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, RendezvousSendersWaitTheirTurn) {
  Channel<int> ch(0);
  auto first = std::async(std::launch::async, [&] { return ch.Send(1); });
  auto second = std::async(std::launch::async, [&] { return ch.Send(2); });
  EXPECT_TRUE(StillRunning(first));
  EXPECT_TRUE(StillRunning(second));
  const int a = *ch.Receive();
  // Exactly one sender has completed; the other still waits for a receiver.
  auto& done = a == 1 ? first : second;
  auto& waiting = a == 1 ? second : first;
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(StillRunning(waiting));
  const int b = *ch.Receive();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(a + b, 3);
}

TEST(Channel, CloseWakesWaitersAndDrains) {
  struct Case {
    const char* name;
    std::size_t capacity;
  };
  for (const Case c : {Case{"rendezvous", 0}, Case{"buffered", 2}}) {
    SCOPED_TRACE(c.name);
    {  // a blocked receiver gets nothing
      Channel<int> ch(c.capacity);
      auto receiver = std::async(std::launch::async, [&] { return ch.Receive(); });
      EXPECT_TRUE(StillRunning(receiver));
      ch.Close();
      EXPECT_EQ(receiver.get(), std::nullopt);
      EXPECT_FALSE(ch.Send(1));  // later sends fail
    }
    {  // a blocked sender fails, and its value is never received
      Channel<int> ch(c.capacity);
      for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(ch.Send(10 + static_cast<int>(i)));
      auto sender = std::async(std::launch::async, [&] { return ch.Send(99); });
      EXPECT_TRUE(StillRunning(sender));
      ch.Close();
      EXPECT_FALSE(sender.get());
      // What was sent before the close is still there, in order.
      for (std::size_t i = 0; i < c.capacity; ++i)
        EXPECT_EQ(ch.Receive(), 10 + static_cast<int>(i));
      EXPECT_EQ(ch.Receive(), std::nullopt);
      EXPECT_EQ(ch.TryReceive(), std::nullopt);
    }
  }
}

TEST(Channel, EveryValueIsReceivedExactlyOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  for (const std::size_t capacity : {0u, 1u, 10u}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> received{0};
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Receive()) {
          seen[static_cast<std::size_t>(*v)]++;
          received++;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(ch.Send(p * kPerProducer + i));
        });
      }
    }
    // Every send has completed; buffered values are still drained after Close.
    ch.Close();
    consumers.clear();
    EXPECT_EQ(received.load(), kProducers * kPerProducer);
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
  }
}

}  // namespace
}  // namespace qirna
