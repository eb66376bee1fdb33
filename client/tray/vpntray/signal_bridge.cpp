// Signals handed to the main thread through a pipe.
#include "client/tray/vpntray/signal_bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <QSocketNotifier>

#include "client/tray/vpntray/mainthread.h"
#include "common/base/errno_text.h"

namespace qirna::vpntray {
namespace {

// What the handler may touch: lock-free atomics only.
std::atomic<int> g_writeFd{-1};
std::array<std::atomic<bool>, NSIG> g_pending{};

void Handler(int signal) {
  const int saved = errno;
  if (signal > 0 && signal < NSIG && !g_pending[static_cast<std::size_t>(signal)].exchange(true)) {
    const unsigned char number = static_cast<unsigned char>(signal);
    // The pipe holds one byte per signal at most, so it is never full.
    [[maybe_unused]] const ssize_t n = ::write(g_writeFd.load(), &number, 1);
  }
  errno = saved;
}

}  // namespace

SignalBridge::SignalBridge(std::initializer_list<int> caught, std::function<void(int)> onSignal)
    : onSignal_(std::move(onSignal)) {
  for (int signal : caught) {
    if (signal <= 0 || signal >= NSIG || signal == SIGKILL || signal == SIGSTOP)
      throw std::invalid_argument("signal bridge: cannot catch signal " + std::to_string(signal));
  }
  if (g_writeFd.load() >= 0) throw std::logic_error("signal bridge: one exists already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("signal bridge: pipe: " + ErrnoText(errno));
  readFd_ = fds[0];
  writeFd_ = fds[1];
  for (int signal : caught) g_pending[static_cast<std::size_t>(signal)].store(false);
  g_writeFd.store(writeFd_);
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Read(); });
  for (int signal : caught) {
    struct sigaction action {};
    action.sa_handler = Handler;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls elsewhere carry on as if nothing happened.
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    // Cannot fail for the signals checked above.
    ::sigaction(signal, &action, &old);
    previous_.emplace_back(signal, old);
  }
}

SignalBridge::~SignalBridge() {
  for (const auto& [signal, old] : previous_) ::sigaction(signal, &old, nullptr);
  g_writeFd.store(-1);
  notifier_.reset();
  ::close(readFd_);
  ::close(writeFd_);
}

void SignalBridge::Read() {
  unsigned char numbers[NSIG];
  for (;;) {
    const ssize_t n = ::read(readFd_, numbers, sizeof numbers);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // drained (EAGAIN)
    for (ssize_t i = 0; i < n; ++i) {
      const int signal = numbers[i];
      // Cleared before the call: a signal that comes during it is read anew.
      g_pending[static_cast<std::size_t>(signal)].store(false);
      try {
        onSignal_(signal);
      } catch (...) {
        // Not through Qt's event dispatch: out of the run loop instead.
        HoldFailure(std::current_exception());
        return;
      }
    }
  }
}

}  // namespace qirna::vpntray
