// The process-wide registry of named counters: 64-bit signed integers that
// any thread may add to or set atomically, published once under a name so
// that other code can reach them by that name.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace qirna::tun {

class Counter final {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(std::int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Publishes `counter` under `name`. The counter must live until the process
// ends. A name is published once: a second publication is refused with the
// error "counter name already published: " + name.
Result<void> PublishCounter(std::string name, Counter& counter);

// The counter published under `name`, or null.
Counter* FindCounter(std::string_view name);

// Every published name with its current value, in publication order.
std::vector<std::pair<std::string, std::int64_t>> PublishedCounters();

}  // namespace qirna::tun
