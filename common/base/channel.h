// A bounded blocking queue between threads. Capacity 0 is a rendezvous: a
// send completes only when a receiver has taken the value.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/base/relax.h"

namespace qirna {

template <class T>
class Channel final {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  // A buffered channel whose sender, when it is full, and receiver, when it
  // is empty, look again for up to `look` before they sleep: while both
  // sides are busy, values then pass without a thread wake-up each.
  Channel(std::size_t capacity, std::chrono::microseconds look)
      : capacity_(capacity), look_(capacity > 0 ? look : std::chrono::microseconds(0)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks while the channel is full (or, at capacity 0, until a receiver
  // has taken the value). Returns false when the channel is closed.
  bool Send(T value) {
    lookFor([&] { return size_.load(std::memory_order_relaxed) < capacity_; });
    std::unique_lock lock = lockLooking();
    not_full_.wait(lock, [&] {
      return closed_ || (queue_.size() < std::max<std::size_t>(capacity_, 1) && !pending_);
    });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    size_.store(queue_.size(), std::memory_order_relaxed);
    not_empty_.notify_one();
    if (capacity_ == 0) {
      // Rendezvous: hold the slot until a receiver has taken this value.
      pending_ = true;
      const auto ticket = ++sent_;
      taken_cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
      pending_ = false;
      not_full_.notify_one();
      if (taken_ < ticket) {
        // Closed before anyone took it: the send did not happen, so no
        // later receive may see the value.
        queue_.clear();
        return false;
      }
    }
    return true;
  }

  // Sends each value of [first, last) in order, as Send does one after the
  // other, but puts in as many as there is room for at once. Only for a
  // buffered channel. Returns false when the channel is closed: the values
  // not yet sent then are not.
  template <class It>
  bool SendEach(It first, It last) {
    while (first != last) {
      lookFor([&] { return size_.load(std::memory_order_relaxed) < capacity_; });
      std::unique_lock lock = lockLooking();
      not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      if (closed_) return false;
      for (; first != last && queue_.size() < capacity_; ++first) queue_.push_back(*first);
      size_.store(queue_.size(), std::memory_order_relaxed);
      not_empty_.notify_one();
    }
    return true;
  }

  // Blocks until a value is there; none once the channel is closed and empty.
  std::optional<T> Receive() {
    lookFor([&] { return size_.load(std::memory_order_relaxed) > 0; });
    std::unique_lock lock = lockLooking();
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return TakeLocked();
  }

  // Takes a value when one is there, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return capacity_ == 0 ? 0 : queue_.size();
  }

  // Wakes every waiter; later sends fail, receives drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    closed_flag_.store(true, std::memory_order_relaxed);
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  std::optional<T> TakeLocked() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_relaxed);
    if (capacity_ == 0) {
      ++taken_;
      taken_cv_.notify_all();
    } else {
      not_full_.notify_one();
    }
    return value;
  }

  // Returns once `ready` holds or the channel is closed, or after look_.
  // The values are read without the lock: the caller takes it afterwards
  // and decides under it.
  template <class Ready>
  void lookFor(Ready ready) const {
    if (look_.count() == 0 || ready()) return;
    const auto until = std::chrono::steady_clock::now() + look_;
    do {
      // A pause of the processor, not of the thread: giving the processor
      // away here lets it go to whatever else runs, often for long.
      for (int i = 0; i < 8; ++i) CPURelax();
      if (ready() || closed_flag_.load(std::memory_order_relaxed)) return;
    } while (std::chrono::steady_clock::now() < until);
  }

  // The lock, looked for as lookFor looks: the other side holds it only
  // briefly, and sleeping on it would cost a wake-up.
  std::unique_lock<std::mutex> lockLooking() {
    if (look_.count() > 0) {
      for (int i = 0; i < 1000; ++i) {
        if (mu_.try_lock()) return std::unique_lock(mu_, std::adopt_lock);
        CPURelax();
      }
    }
    return std::unique_lock(mu_);
  }

  const std::size_t capacity_;
  const std::chrono::microseconds look_{0};
  std::atomic<std::size_t> size_{0};      // queue_.size(), for lookFor
  std::atomic<bool> closed_flag_{false};  // closed_, for lookFor
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_, taken_cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  bool pending_ = false;  // a rendezvous sender holds the single slot
  unsigned long long sent_ = 0, taken_ = 0;
};

}  // namespace qirna
