// The completion signal of one call: room for one notice, given by the
// thread that read the reply and waited for by the caller. The notice is
// complete before the caller can see it, and the notifier's last touch of
// the signal is the release of its lock, so a caller that returns from
// Wait() may destroy the signal at once: it never spins for a notifier that
// may not be running, it sleeps until the notifier is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base/relax.h"

namespace qirna::rpc {

class Completion final {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Never blocks for long: the lock is held by nobody else but a caller
  // about to sleep or return.
  void Notify() {
    std::lock_guard lock(mu_);
    done_.store(true, std::memory_order_release);
    cv_.notify_one();
  }

  // Whether the notice has come, without waiting; a caller that sees it
  // still calls Wait() before the signal goes.
  bool Done() const { return done_.load(std::memory_order_acquire); }

  // Returns once the notice has come and the notifier is done with the
  // signal. Looks a few times before it sleeps, as the standard library's
  // semaphore does (a few pauses of the processor, then a few yields of it):
  // a peer on the same machine often answers within that, and a yield lets
  // the thread that hands the reply over run where it shares the processor.
  void Wait() {
    for (int i = 0; i < kPauses + kYields && !Done(); ++i) {
      if (i < kPauses) {
        CPURelax();
      } else {
        std::this_thread::yield();
      }
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.load(std::memory_order_relaxed); });
  }

 private:
  static constexpr int kPauses = 12, kYields = 4;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
};

}  // namespace qirna::rpc
