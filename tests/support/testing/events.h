// Waiting on the main thread for something that its Qt events bring about.
#pragma once

#include <chrono>
#include <functional>

namespace qirna::testing {

// Runs the main thread's events until `done` holds; false when it still
// does not after `timeout`.
bool ProcessEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qirna::testing
