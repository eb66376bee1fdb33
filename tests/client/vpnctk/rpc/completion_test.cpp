// The completion signal of a call: the notice reaches a waiter on another
// thread, a waiter may destroy the signal as soon as Wait returns (run under
// a sanitizer, a touch of it after that is reported), and a waiter sleeps
// rather than spins.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "client/vpnctk/rpc/completion.h"
#include "tests/support/testing/thread_cpu.h"

namespace qirna::rpc {
namespace {

using namespace std::chrono_literals;

TEST(Completion, WaitReturnsOnceNotified) {
  Completion done;
  EXPECT_FALSE(done.Done());
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    done.Notify();
  });
  done.Wait();
  EXPECT_TRUE(done.Done());
  notifier.join();
  // Notified before the wait: it returns at once.
  Completion early;
  early.Notify();
  EXPECT_TRUE(early.Done());
  early.Wait();
}

// Each signal is freed right after its Wait returns, while the notifying
// thread may still be inside Notify, the way a call's signal goes with the
// caller's stack frame.
TEST(Completion, SignalMayGoAsSoonAsWaitReturns) {
  constexpr int kCalls = 20000;
  std::atomic<Completion*> current{nullptr};
  std::jthread notifier([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (Completion* c = current.exchange(nullptr, std::memory_order_acq_rel)) c->Notify();
    }
  });
  for (int i = 0; i < kCalls; ++i) {
    auto done = std::make_unique<Completion>();
    current.store(done.get(), std::memory_order_release);
    done->Wait();
  }
}

// Over 200 ms without a notice the waiter uses a small part of a processor
// (a loose bound: a spinning waiter uses all of it).
TEST(Completion, AWaiterSleeps) {
  Completion done;
  std::thread waiter([&] { done.Wait(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(testing::ThreadCPU(waiter), 40ms);
  done.Notify();
  waiter.join();
}

}  // namespace
}  // namespace qirna::rpc
