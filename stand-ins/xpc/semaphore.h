// A dispatch semaphore: Wait blocks until a Signal is available.
#pragma once

#include <cstddef>
#include <semaphore>

namespace qirna::xpc {

class Semaphore final {
 public:
  explicit Semaphore(std::ptrdiff_t count = 0) : sem_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Signal() { sem_.release(); }
  void Wait() { sem_.acquire(); }

 private:
  // Counting, not binary: a second Signal before a Wait must not be
  // undefined behaviour.
  std::counting_semaphore<> sem_;
};

}  // namespace qirna::xpc
