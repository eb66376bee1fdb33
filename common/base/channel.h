// A bounded blocking queue between threads. Capacity 0 is a rendezvous: a
// send completes only when a receiver has taken the value.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qirna {

template <class T>
class Channel final {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks while the channel is full (or, at capacity 0, until a receiver
  // has taken the value). Returns false when the channel is closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] {
      return closed_ || (queue_.size() < std::max<std::size_t>(capacity_, 1) && !pending_);
    });
    if (closed_) return false;
    queue_.push_back(std::move(value));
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
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      if (closed_) return false;
      for (; first != last && queue_.size() < capacity_; ++first) queue_.push_back(*first);
      not_empty_.notify_one();
    }
    return true;
  }

  // Blocks until a value is there; none once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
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
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  std::optional<T> TakeLocked() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    if (capacity_ == 0) {
      ++taken_;
      taken_cv_.notify_all();
    } else {
      not_full_.notify_one();
    }
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_, taken_cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  bool pending_ = false;  // a rendezvous sender holds the single slot
  unsigned long long sent_ = 0, taken_ = 0;
};

}  // namespace qirna
