// A bridge from signals to the main thread. A signal handler may do almost
// nothing safely; this one only writes the signal's number into a pipe, and
// a socket notifier on the thread that made the bridge reads it there, in
// that thread's Qt event loop, and calls the bridge's function with it.
// Each signal is pending at most once: a signal that comes again before its
// number was read is folded into it, so the pipe never holds more than one
// byte per signal, however many arrive.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include <signal.h>

class QSocketNotifier;

namespace qirna::vpntray {

class SignalBridge final {
 public:
  // Catches the signals `caught` from now on, on any thread; `onSignal` gets each
  // signal's number on the calling thread once its event loop runs (a
  // signal that came earlier waits for that). Make it after the application
  // object, on the thread that runs the event loop. One bridge at a time.
  SignalBridge(std::initializer_list<int> caught, std::function<void(int)> onSignal);
  // Gives the signals their earlier dispositions back.
  ~SignalBridge();
  SignalBridge(const SignalBridge&) = delete;
  SignalBridge& operator=(const SignalBridge&) = delete;
  SignalBridge(SignalBridge&&) = delete;
  SignalBridge& operator=(SignalBridge&&) = delete;

 private:
  void Read();

  std::function<void(int)> onSignal_;
  std::vector<std::pair<int, struct sigaction>> previous_;
  int readFd_ = -1;
  int writeFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace qirna::vpntray
