// A pause of the processor inside a loop that looks for another thread's
// work: it leaves the processor's resources to a sibling thread, without the
// system call that giving the processor away would cost.
#pragma once

#include <thread>

namespace qirna {

inline void CPURelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace qirna
