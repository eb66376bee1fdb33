// A fixed ring of slots between a producing and a consuming thread, with
// the blocking and closing of a Channel: what the management client's
// polling thread hands the client event loop through. Each side moves its
// own index without a lock, so a value passes in a few cache-line
// transfers. A side that finds nothing to do looks again for a short while
// when that can pay off (another processor, and the other side not asleep
// in the ring), and otherwise sleeps until the other side wakes it: once
// per run of values put in or taken, not once per value.
#pragma once

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/base/relax.h"

namespace qirna {

// How many processors the calling thread may run on; 1 when that cannot be
// told.
inline int AllowedProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

template <class T, std::size_t N>
class Ring final {
  static_assert(N > 0);

 public:
  // Holds up to `capacity` values, at most N; 0 makes a rendezvous, as a
  // Channel of capacity 0 is: a send completes once a receiver has taken its
  // value. `look` is how long a side looks for the other's work before it
  // sleeps; it is not used when the calling thread may run on one processor
  // only (the other side could not run meanwhile), nor in a rendezvous.
  explicit Ring(std::size_t capacity = N, std::chrono::microseconds look = {})
      : capacity_(std::min(capacity, N)),
        room_(std::max<std::size_t>(capacity_, 1)),
        look_(capacity_ > 0 && look.count() > 0 && AllowedProcessors() > 1
                  ? look
                  : std::chrono::microseconds(0)) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t Capacity() const { return capacity_; }
  // Whether the sides look before they sleep.
  bool Looks() const { return look_.count() > 0; }

  // Blocks while the ring is full (in a rendezvous, until a receiver has
  // taken the value). False when the ring is closed: the value is not sent.
  bool Send(T value) {
    std::lock_guard turn(send_mu_);
    if (!waitProducer([&](std::uint64_t tail) { return head_ - tail < room_; })) return false;
    put(std::move(value));
    const std::uint64_t ticket = head_;
    publish();
    if (capacity_ > 0) return true;
    if (waitProducer([&](std::uint64_t tail) { return tail >= ticket; })) return true;
    return withdraw(ticket);
  }

  // Sends each value of [first, last) in order, as Send does one after the
  // other, each as soon as there is room for it, and wakes the receiver once
  // per run. Not for a rendezvous. False when the ring is closed: the values
  // not yet in then are not sent.
  template <class It>
  bool SendEach(It first, It last) {
    std::lock_guard turn(send_mu_);
    while (first != last) {
      if (!waitProducer([&](std::uint64_t tail) { return head_ - tail < room_; })) return false;
      do {
        put(*first);
        ++first;
        // Seen at once by a receiver that looks.
        head_atomic_.store(head_, std::memory_order_release);
      } while (first != last && head_ - tail_seen_ < room_ &&
               !closed_.load(std::memory_order_relaxed));
      publish();
    }
    return true;
  }

  // Blocks until a value is there; none once the ring is closed and empty.
  std::optional<T> Receive() {
    std::lock_guard turn(receive_mu_);
    for (;;) {
      if (auto value = take()) return value;
      if (closed_.load(std::memory_order_acquire)) return take();
      if (Looks() && lookForValue()) continue;
      std::unique_lock lock(sleep_mu_);
      consumer_asleep_.store(true, std::memory_order_seq_cst);
      // Pairs with publish(): either the sender sees this sleeper or this
      // sees what it put in.
      if (head_atomic_.load(std::memory_order_seq_cst) != tail_ ||
          closed_.load(std::memory_order_seq_cst)) {
        consumer_asleep_.store(false, std::memory_order_relaxed);
        continue;
      }
      consumer_cv_.wait(lock, [&] { return !consumer_asleep_.load(std::memory_order_relaxed); });
    }
  }

  // Takes a value when one is there, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard turn(receive_mu_);
    return take();
  }

  std::size_t Size() const {
    if (capacity_ == 0) return 0;
    // The taken count first: the sent count read after it is not smaller.
    const std::uint64_t tail = tail_atomic_.load(std::memory_order_acquire);
    const std::uint64_t head = head_atomic_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, room_));
  }

  // Wakes every waiter; later sends fail, receives drain what is left.
  void Close() {
    closed_.store(true, std::memory_order_seq_cst);
    {
      std::lock_guard lock(sleep_mu_);
      producer_asleep_.store(false, std::memory_order_relaxed);
      consumer_asleep_.store(false, std::memory_order_relaxed);
    }
    producer_cv_.notify_all();
    consumer_cv_.notify_all();
  }

 private:
  // Sender side, under send_mu_: the value into the next slot, not yet seen.
  template <class V>
  void put(V&& value) {
    slots_[head_ % N].emplace(std::forward<V>(value));
    ++head_;
  }

  // Makes what was put in visible and wakes a sleeping receiver.
  void publish() {
    head_atomic_.store(head_, std::memory_order_seq_cst);
    if (consumer_asleep_.load(std::memory_order_seq_cst)) wake(consumer_asleep_, consumer_cv_);
  }

  // Sender side: returns true once `ready` holds for the taken count, false
  // once the ring is closed; looks, then sleeps until a receiver takes one.
  template <class Ready>
  bool waitProducer(Ready ready) {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return false;
      if (ready(tail_seen_)) return true;
      tail_seen_ = tail_atomic_.load(std::memory_order_acquire);
      if (ready(tail_seen_)) return true;
      if (Looks() && lookForRoom(ready)) continue;
      std::unique_lock lock(sleep_mu_);
      producer_asleep_.store(true, std::memory_order_seq_cst);
      // Pairs with take(): either the receiver sees this sleeper or this
      // sees the slot it freed.
      tail_seen_ = tail_atomic_.load(std::memory_order_seq_cst);
      if (ready(tail_seen_) || closed_.load(std::memory_order_seq_cst)) {
        producer_asleep_.store(false, std::memory_order_relaxed);
        continue;
      }
      producer_cv_.wait(lock, [&] { return !producer_asleep_.load(std::memory_order_relaxed); });
    }
  }

  // A rendezvous send that the close overtook: the value is taken back
  // unless a receiver took it first. Takes the receivers' turn, which a
  // receiver gives up once the close has woken it.
  bool withdraw(std::uint64_t ticket) {
    std::lock_guard turn(receive_mu_);
    if (tail_atomic_.load(std::memory_order_acquire) >= ticket) return true;
    slots_[(ticket - 1) % N].reset();
    tail_ = head_seen_ = ticket;
    tail_atomic_.store(tail_, std::memory_order_release);
    return false;
  }

  // Receiver side, under receive_mu_.
  std::optional<T> take() {
    if (tail_ == head_seen_) {
      head_seen_ = head_atomic_.load(std::memory_order_acquire);
      if (tail_ == head_seen_) return std::nullopt;
    }
    auto& slot = slots_[tail_ % N];
    std::optional<T> value(std::move(*slot));
    slot.reset();
    ++tail_;
    tail_atomic_.store(tail_, std::memory_order_seq_cst);
    if (producer_asleep_.load(std::memory_order_seq_cst)) wake(producer_asleep_, producer_cv_);
    return value;
  }

  void wake(std::atomic<bool>& asleep, std::condition_variable& cv) {
    {
      std::lock_guard lock(sleep_mu_);
      if (!asleep.load(std::memory_order_relaxed)) return;
      asleep.store(false, std::memory_order_relaxed);
    }
    cv.notify_one();
  }

  // Looks for the sender's next value while the sender is awake; false
  // when none came within look_ or the sender went to sleep.
  bool lookForValue() {
    return lookFor([&] {
      if (head_atomic_.load(std::memory_order_acquire) != tail_) return Seen::Yes;
      return producer_asleep_.load(std::memory_order_relaxed) ? Seen::Never : Seen::NotYet;
    });
  }

  // Looks for room while the receiver is awake.
  template <class Ready>
  bool lookForRoom(Ready ready) {
    return lookFor([&] {
      tail_seen_ = tail_atomic_.load(std::memory_order_acquire);
      if (ready(tail_seen_)) return Seen::Yes;
      return consumer_asleep_.load(std::memory_order_relaxed) ? Seen::Never : Seen::NotYet;
    });
  }

  enum class Seen { Yes, NotYet, Never };

  // True once `seen` says Yes or the ring is closed; false after look_ or
  // once it says Never.
  template <class Look>
  bool lookFor(Look seen) {
    const auto until = std::chrono::steady_clock::now() + look_;
    for (;;) {
      switch (seen()) {
        case Seen::Yes:
          return true;
        case Seen::Never:
          return false;
        case Seen::NotYet:
          break;
      }
      if (closed_.load(std::memory_order_relaxed)) return true;
      // A pause of the processor, not of the thread: giving the processor
      // away here lets it go to whatever else runs, often for long.
      for (int i = 0; i < kPausesPerLook; ++i) CPURelax();
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }

  // Pauses between two looks at the other side's count. Looking more often
  // takes its cache line from the other side while it works: values passed
  // half as fast with 8 as with 32 (about 11 ns a pause here).
  static constexpr int kPausesPerLook = 32;

  const std::size_t capacity_;
  const std::size_t room_;  // slots in use at most: 1 in a rendezvous
  const std::chrono::microseconds look_;

  // The sender's line: its count and what it last saw of the receiver's.
  alignas(64) std::atomic<std::uint64_t> head_atomic_{0};  // values put in
  std::uint64_t head_ = 0;                                 // guarded by send_mu_
  std::uint64_t tail_seen_ = 0;                            // guarded by send_mu_
  std::mutex send_mu_;                                     // senders take turns

  // The receiver's line.
  alignas(64) std::atomic<std::uint64_t> tail_atomic_{0};  // values taken
  std::uint64_t tail_ = 0;                                 // guarded by receive_mu_
  std::uint64_t head_seen_ = 0;                            // guarded by receive_mu_
  std::mutex receive_mu_;                                  // receivers take turns

  // Sleeping, off the path of a value.
  alignas(64) std::atomic<bool> closed_{false};
  std::atomic<bool> producer_asleep_{false}, consumer_asleep_{false};
  std::mutex sleep_mu_;
  std::condition_variable producer_cv_, consumer_cv_;

  alignas(64) std::array<std::optional<T>, N> slots_;
};

}  // namespace qirna
