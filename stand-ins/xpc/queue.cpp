// Serial queues: a task list and one worker thread.
#include "stand-ins/xpc/queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qirna::xpc {

// Shared between the queue and its worker, so that the worker can outlive a
// queue destroyed from one of its own tasks.
struct Queue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool stop = false;
};

Queue::Queue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  worker_ = std::thread([state = state_] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
        if (state->tasks.empty()) return;
        task = std::move(state->tasks.front());
        state->tasks.pop_front();
      }
      task();
    }
  });
}

Queue::~Queue() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void Queue::Async(std::function<void()> task) {
  // Notified under the lock: once it is released the task may already have
  // run and dropped the last reference to this queue.
  std::lock_guard lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  state_->cv.notify_one();
}

}  // namespace qirna::xpc
