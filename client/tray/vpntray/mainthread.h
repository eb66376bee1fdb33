// Hands work for the native layer to the main thread, which owns every
// widget and runs the event loop, and carries failures out of that loop:
// exceptions must not unwind through Qt's event dispatch.
#pragma once

#include <exception>
#include <functional>

namespace qirna::vpntray {

// Makes the calling thread the main thread for good. Call it on the main
// thread before any other thread hands work over (TrayApp's constructor and
// initNSApp do); later calls change nothing.
void BindMainThread();
bool OnMainThread();

// Runs `work` on the main thread. On the main thread it runs at once;
// from another thread it is queued behind that thread's earlier work, runs
// once the main thread's event loop runs, and the call returns at once.
void RunOnMainThread(std::function<void()> work);

// Whether the main thread runs an event loop inside the run loop: a
// dialog's, inside the click that opened it. Main thread.
bool InNestedLoop();

// A failure raised inside the event loop (by a click or by handed-over
// work): kept, and the loop told to quit; the loop's owner rethrows it once
// the loop has returned. Only the first one is kept.
void HoldFailure(std::exception_ptr failure);
// Rethrows the failure held, if any, and forgets it.
void RethrowHeldFailure();

}  // namespace qirna::vpntray
