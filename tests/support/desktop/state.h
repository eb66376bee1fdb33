// What the harness's D-Bus objects record, shared with the threads that ask
// for it: registered status items and received notifications.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/support/desktop/harness.h"

namespace qirna::desktop {

struct HarnessState {
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<StatusItem> items;
  std::vector<Notification> notifications;
  bool hostRegistered = true;  // what the watcher answers
  std::size_t hostQueries = 0;

  // Called on the harness thread, outside the lock.
  std::function<void(const Notification&)> onNotification;
  std::function<void(const StatusItem&)> onItemRegistered;
  std::function<void(const StatusItem&)> onItemGone;
  std::function<void(const StatusItem&)> onMenuChanged;
};

}  // namespace qirna::desktop
