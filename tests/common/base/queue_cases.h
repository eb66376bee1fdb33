// What Channel and Ring, the two bounded blocking queues between threads,
// both promise: sends that block while full, receives that block while
// empty, first in first out, several values sent at once, the capacity-0
// rendezvous, closing with either side blocked, and values handed between
// many threads exactly once. Each case takes `make(std::type_identity<T>{},
// capacity)`, which makes a queue of T.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace qirna::testing {

// Long enough for a thread that is not blocked to have finished; only used to
// show that a thread is still blocked.
inline constexpr auto kBlocked = std::chrono::milliseconds(50);

template <class F>
bool StillRunning(const std::future<F>& f) {
  return f.wait_for(kBlocked) == std::future_status::timeout;
}

template <class Make>
void SendBlocksWhileFull(Make make) {
  for (std::size_t capacity : {1u, 2u, 10u}) {
    SCOPED_TRACE(capacity);
    auto ch = make(std::type_identity<int>{}, capacity);
    EXPECT_EQ(ch->Capacity(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_TRUE(ch->Send(static_cast<int>(i)));
    EXPECT_EQ(ch->Size(), capacity);
    auto blocked = std::async(std::launch::async, [&] { return ch->Send(-1); });
    EXPECT_TRUE(StillRunning(blocked));
    EXPECT_EQ(ch->Receive(), 0);  // first in, first out
    EXPECT_TRUE(blocked.get());
    for (std::size_t i = 1; i < capacity; ++i) EXPECT_EQ(ch->Receive(), static_cast<int>(i));
    EXPECT_EQ(ch->Receive(), -1);
    EXPECT_EQ(ch->TryReceive(), std::nullopt);
    EXPECT_EQ(ch->Size(), 0u);
  }
}

template <class Make>
void SendEachPutsInWhatFitsInOrder(Make make) {
  auto ch = make(std::type_identity<int>{}, 3);
  const std::vector<int> values = {1, 2, 3, 4, 5, 6, 7};
  auto sender =
      std::async(std::launch::async, [&] { return ch->SendEach(values.begin(), values.end()); });
  EXPECT_TRUE(StillRunning(sender));
  EXPECT_EQ(ch->Size(), 3u);
  // One taken: the next goes in, and the sender waits again.
  EXPECT_EQ(ch->Receive(), 1);
  EXPECT_TRUE(StillRunning(sender));
  EXPECT_EQ(ch->Size(), 3u);
  for (const int v : {2, 3, 4, 5, 6, 7}) EXPECT_EQ(ch->Receive(), v);
  EXPECT_TRUE(sender.get());

  // Closed while it waits for room: the values not yet in are not sent.
  auto cut =
      std::async(std::launch::async, [&] { return ch->SendEach(values.begin(), values.end()); });
  EXPECT_TRUE(StillRunning(cut));
  ch->Close();
  EXPECT_FALSE(cut.get());
  for (const int v : {1, 2, 3}) EXPECT_EQ(ch->Receive(), v);
  EXPECT_EQ(ch->Receive(), std::nullopt);
}

template <class Make>
void ReceiveBlocksUntilAValueArrives(Make make) {
  for (std::size_t capacity : {0u, 3u}) {
    SCOPED_TRACE(capacity);
    auto ch = make(std::type_identity<std::string>{}, capacity);
    auto receiver = std::async(std::launch::async, [&] { return ch->Receive(); });
    EXPECT_TRUE(StillRunning(receiver));
    EXPECT_TRUE(ch->Send("event"));
    EXPECT_EQ(receiver.get(), "event");
  }
}

template <class Make>
void RendezvousSendCompletesOnlyOnceReceived(Make make) {
  auto ch = make(std::type_identity<std::unique_ptr<int>>{}, 0);
  EXPECT_EQ(ch->Size(), 0u);
  auto sender = std::async(std::launch::async, [&] { return ch->Send(std::make_unique<int>(7)); });
  EXPECT_TRUE(StillRunning(sender));
  EXPECT_EQ(ch->Size(), 0u);  // nothing is buffered
  auto got = ch->Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 7);
  EXPECT_TRUE(sender.get());
  // With no sender waiting there is nothing to take.
  EXPECT_EQ(ch->TryReceive(), std::nullopt);
}

template <class Make>
void RendezvousSendersWaitTheirTurn(Make make) {
  auto ch = make(std::type_identity<int>{}, 0);
  auto first = std::async(std::launch::async, [&] { return ch->Send(1); });
  auto second = std::async(std::launch::async, [&] { return ch->Send(2); });
  EXPECT_TRUE(StillRunning(first));
  EXPECT_TRUE(StillRunning(second));
  const int a = *ch->Receive();
  // Exactly one sender has completed; the other still waits for a receiver.
  auto& done = a == 1 ? first : second;
  auto& waiting = a == 1 ? second : first;
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(StillRunning(waiting));
  const int b = *ch->Receive();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(a + b, 3);
}

template <class Make>
void CloseWakesWaitersAndDrains(Make make) {
  for (std::size_t capacity : {0u, 2u}) {
    SCOPED_TRACE(capacity);
    {  // a blocked receiver gets nothing
      auto ch = make(std::type_identity<int>{}, capacity);
      auto receiver = std::async(std::launch::async, [&] { return ch->Receive(); });
      EXPECT_TRUE(StillRunning(receiver));
      ch->Close();
      EXPECT_EQ(receiver.get(), std::nullopt);
      EXPECT_FALSE(ch->Send(1));  // later sends fail
      EXPECT_EQ(ch->Receive(), std::nullopt);
    }
    {  // a blocked sender fails, and its value is never received
      auto ch = make(std::type_identity<int>{}, capacity);
      for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(ch->Send(10 + static_cast<int>(i)));
      auto sender = std::async(std::launch::async, [&] { return ch->Send(99); });
      EXPECT_TRUE(StillRunning(sender));
      ch->Close();
      EXPECT_FALSE(sender.get());
      // What was sent before the close is still there, in order.
      for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(ch->Receive(), 10 + static_cast<int>(i));
      EXPECT_EQ(ch->Receive(), std::nullopt);
      EXPECT_EQ(ch->TryReceive(), std::nullopt);
    }
  }
}

template <class Make>
void EveryValueIsReceivedExactlyOnce(Make make) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  for (const std::size_t capacity : {0u, 1u, 10u}) {
    SCOPED_TRACE(capacity);
    auto ch = make(std::type_identity<int>{}, capacity);
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> received{0};
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch->Receive()) {
          seen[static_cast<std::size_t>(*v)]++;
          received++;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(ch->Send(p * kPerProducer + i));
        });
      }
    }
    // Every send has completed; buffered values are still drained after Close.
    ch->Close();
    consumers.clear();
    EXPECT_EQ(received.load(), kProducers * kPerProducer);
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
  }
}

}  // namespace qirna::testing
