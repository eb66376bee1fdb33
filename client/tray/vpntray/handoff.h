// A bounded hand-off of work from another thread to the main thread. At
// most `capacity` pieces handed over wait to run there at once; the next
// one waits until the main thread has run one, so that a thread that hands
// over faster than the main thread runs (the client event loop under a
// flood of helper events) is slowed down, and through it whatever feeds it,
// instead of filling the main thread's queue without end.
//
// Once the main thread's event loop has ended nothing would run the work:
// it is dropped, and no caller waits any more. The shut-down that runs on
// the main thread after the loop may wait for the thread that hands over,
// which must then not wait for it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace qirna::vpntray {

class MainThreadHandOff final {
 public:
  explicit MainThreadHandOff(std::size_t capacity);
  MainThreadHandOff(const MainThreadHandOff&) = delete;
  MainThreadHandOff& operator=(const MainThreadHandOff&) = delete;

  // On the main thread: runs `work` at once. From another thread: waits
  // while `capacity` pieces handed over have not run yet, then queues
  // `work` behind the caller's earlier work (RunOnMainThread) and returns
  // without waiting for it to run. Once closed it drops `work` at once.
  void Hand(std::function<void()> work);

  // The main thread's event loop is about to run, or has ended. Open at
  // first: work handed over before the loop first runs waits for it.
  // Closing wakes every caller that waits.
  void Open();
  void Close();

 private:
  struct State;
  // Shared with the work queued: a piece that runs after this object has
  // gone still gives back its place.
  std::shared_ptr<State> state_;
};

}  // namespace qirna::vpntray
