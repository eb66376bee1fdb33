// A connection's bounded queue of status events.
#include "tests/support/devhelper/event_queue.h"

#include <algorithm>
#include <iterator>

namespace qirna::devhelper {

EventQueue::EventQueue(std::size_t capacity) : capacity_(capacity) {}

// Once closed, an event is dropped yet still reported as taken, so a producer does not give up a
// connection that is already ending. A full queue keeps nothing and answers false.
bool EventQueue::Push(const event::VPNStatusEvent& e) {
  std::lock_guard lock(mu_);
  if (closed_) return true;
  if (events_.size() >= capacity_) return false;
  events_.push_back(e);
  cv_.notify_all();
  return true;
}

// The predicate returns at once when events already wait. On timeout the result is empty. The
// oldest min(max, size) events are moved out, then erased.
std::vector<event::VPNStatusEvent> EventQueue::Take(std::size_t max,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !events_.empty(); });
  const auto n = static_cast<std::ptrdiff_t>(std::min(max, events_.size()));
  std::vector<event::VPNStatusEvent> out(std::make_move_iterator(events_.begin()),
                                         std::make_move_iterator(events_.begin() + n));
  events_.erase(events_.begin(), events_.begin() + n);
  return out;
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Clearing makes a Take after Close return empty without waiting.
  events_.clear();
  cv_.notify_all();
}

}  // namespace qirna::devhelper
