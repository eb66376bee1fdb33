// One management connection's own queue of status events: every event from
// the connection's authentication on, in order, bounded, taken a reply's
// worth at a time by the Poll that waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "common/event/event.h"

namespace qirna::devhelper {

class EventQueue final {
 public:
  explicit EventQueue(std::size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends the event. False when `capacity` events already wait: the event
  // is not queued, and the owner is to give the connection up. A closed
  // queue takes nothing and says true.
  bool Push(const event::VPNStatusEvent& e);
  // Waits until an event waits, `timeout` has passed or the queue is closed;
  // then takes the oldest events, at most `max`, in order.
  std::vector<event::VPNStatusEvent> Take(std::size_t max, std::chrono::milliseconds timeout);
  // Wakes a waiting Take and drops what waits.
  void Close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<event::VPNStatusEvent> events_;  // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
};

}  // namespace qirna::devhelper
