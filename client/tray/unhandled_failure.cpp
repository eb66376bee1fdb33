// The end of the process on a failure that nothing handles.
#include "client/tray/unhandled_failure.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "common/log/log.h"

namespace qirna::tray {
namespace {

std::atomic<bool> g_ending{false};

[[noreturn]] void OnTerminate() {
  // Inside the terminate handler the failure that caused it, if any, is the
  // one being handled.
  EndUnhandled(std::current_exception());
}

}  // namespace

void EndUnhandledFailures() {
  std::set_terminate(OnTerminate);
}

std::string FailureText(std::exception_ptr failure) {
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void EndUnhandled(std::exception_ptr failure) {
  if (g_ending.exchange(true)) {
    // Another thread is ending the process; its record comes first and alone.
    for (;;) ::pause();
  }
  log::Error("unhandled failure: ", FailureText(failure));
  std::fflush(nullptr);
  ::_exit(kUnhandledFailureStatus);
}

}  // namespace qirna::tray
