// A token bucket: up to `burst` actions at once, then `per_second` more
// each second. One connection's own, used by its reader thread only.
#pragma once

#include <algorithm>
#include <chrono>

namespace qirna::devhelper {

class RateLimit final {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(double burst, double per_second)
      : burst_(burst), per_second_(per_second), tokens_(burst), last_(Clock::now()) {}
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // Whether one more action is allowed now; an allowed one is counted.
  bool Allow(Clock::time_point now = Clock::now()) {
    const std::chrono::duration<double> passed = now - last_;
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + passed.count() * per_second_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  const double burst_;
  const double per_second_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace qirna::devhelper
