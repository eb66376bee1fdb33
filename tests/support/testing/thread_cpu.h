// The processor time a running thread has used, for tests that show a
// waiting thread sleeps rather than spins.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace qirna::testing {

inline std::chrono::nanoseconds ThreadCPU(std::thread& t) {
  clockid_t clock;
  if (::pthread_getcpuclockid(t.native_handle(), &clock) != 0) return {};
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace qirna::testing
