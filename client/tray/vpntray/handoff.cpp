// The bounded hand-off to the main thread: a count of the pieces queued and
// not yet run, and a wait for room.
#include "client/tray/vpntray/handoff.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "client/tray/vpntray/mainthread.h"

namespace qirna::vpntray {

struct MainThreadHandOff::State {
  explicit State(std::size_t c) : capacity(c > 0 ? c : 1) {}

  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable room;
  std::size_t outstanding = 0;  // guarded by mu
  bool closed = false;          // guarded by mu
};

MainThreadHandOff::MainThreadHandOff(std::size_t capacity)
    : state_(std::make_shared<State>(capacity)) {}

void MainThreadHandOff::Hand(std::function<void()> work) {
  if (OnMainThread()) {
    work();
    return;
  }
  {
    std::unique_lock lock(state_->mu);
    state_->room.wait(lock,
                      [&] { return state_->closed || state_->outstanding < state_->capacity; });
    if (state_->closed) return;
    ++state_->outstanding;
  }
  RunOnMainThread([state = state_, work = std::move(work)] {
    // Given back also when the work raises a failure.
    struct Release {
      State& s;
      ~Release() {
        {
          std::lock_guard lock(s.mu);
          --s.outstanding;
        }
        s.room.notify_all();
      }
    } release{*state};
    work();
  });
}

void MainThreadHandOff::Open() {
  std::lock_guard lock(state_->mu);
  state_->closed = false;
}

void MainThreadHandOff::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->room.notify_all();
}

}  // namespace qirna::vpntray
