// The update check's stand-in: Linux has no software-update framework to
// hand the request to, so it only says so.
#include <unistd.h>

#include <string_view>

#include "client/tray/vpntray/native.h"

extern "C" void checkForUpdate(void) {
  // One whole line in one write: nothing is left in a buffer if the process
  // ends right after.
  constexpr std::string_view kLine =
      "checkForUpdate: no software-update framework on Linux, nothing to check\n";
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, kLine.data(), kLine.size());
}
