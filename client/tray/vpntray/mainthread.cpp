// The main thread's identity, the queue into its event loop and the failure
// carried out of it.
#include "client/tray/vpntray/mainthread.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

namespace qirna::vpntray {
namespace {

std::mutex g_mu;
std::thread::id g_main;
// Receives the queued work; created on the main thread, which also makes it
// the thread Qt considers its main thread.
QObject* g_receiver = nullptr;
// Work handed over before the main thread was bound.
std::vector<std::function<void()>> g_early;
std::exception_ptr g_failure;

void Post(std::function<void()> work) {
  QMetaObject::invokeMethod(
      g_receiver,
      [work = std::move(work)] {
        try {
          work();
        } catch (...) {
          HoldFailure(std::current_exception());
        }
      },
      Qt::QueuedConnection);
}

}  // namespace

void BindMainThread() {
  std::lock_guard lock(g_mu);
  if (g_receiver) return;
  g_main = std::this_thread::get_id();
  g_receiver = new QObject;  // lives as long as the process
  // Under the lock: nothing handed over later can overtake the early work.
  for (auto& work : g_early) Post(std::move(work));
  g_early.clear();
}

bool OnMainThread() {
  std::lock_guard lock(g_mu);
  return g_receiver && g_main == std::this_thread::get_id();
}

void RunOnMainThread(std::function<void()> work) {
  {
    std::lock_guard lock(g_mu);
    if (!g_receiver) {
      g_early.push_back(std::move(work));
      return;
    }
    if (g_main != std::this_thread::get_id()) {
      // Posted under the lock, so that work queued before binding goes first.
      Post(std::move(work));
      return;
    }
  }
  work();
}

bool InNestedLoop() {
  return QThread::currentThread()->loopLevel() > 1;
}

void HoldFailure(std::exception_ptr failure) {
  {
    std::lock_guard lock(g_mu);
    if (!g_failure) g_failure = std::move(failure);
  }
  // Leaves every running loop, nested modal ones included.
  QCoreApplication::exit(1);
}

void RethrowHeldFailure() {
  std::exception_ptr failure;
  {
    std::lock_guard lock(g_mu);
    failure = std::exchange(g_failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qirna::vpntray
