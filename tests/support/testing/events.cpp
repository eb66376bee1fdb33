/*
 * Polls `done` on the calling thread between rounds of the Qt event loop: each round processes
 * events for up to 20 ms, then sleeps 1 ms. `done` is checked before the timer, so a condition
 * that holds late still returns true.
 */
#include "tests/support/testing/events.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

namespace qirna::testing {

bool ProcessEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace qirna::testing
