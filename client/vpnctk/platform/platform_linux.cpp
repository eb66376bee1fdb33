// Installation test, installation and start of the helper on this system:
// the launchd control tool for the test, the native library for the
// blessing and the XPC start exchange; the management socket path.
#include <cstdlib>
#include <vector>

#include <re2/re2.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/platform_linux.h"
#include "client/vpnctk/vpnctk.h"
#include "common/log/log.h"
#include "common/process/process.h"

namespace qirna::platform::detail {

// A PID entry of launchctl's output; compiled at start-up, used by nothing.
const re2::RE2 pidRegex(R"re(\s+"?PID"?\s+=(\d+))re");

bool isHelperInstalled(std::string_view label, std::string_view launchctl) {
  auto child = process::Start(launchctl, {"print", "system/" + std::string(label)});
  if (!child) {
    log::Error("launchctl start: ", child.error());
    return false;
  }
  // Any unsuccessful end, by status, signal or a failed wait, means "not
  // installed" and is not worth a record.
  return child->Wait().has_value();
}

Result<void> installHelper(std::string_view label, InstallFunc install) {
  if (install == nullptr) install = install_helper;
  const std::string copy(label);  // freed on every return path
  if (install(copy.c_str()) != 1) return Fail("error installing helper tool");
  return {};
}

std::string rpcSocketPath() {
  return "/run/" + std::string(vpnctk::ProductName) + ".sock";
}

Result<StartInfo> startHelper(std::string_view label, OpenXPCFunc open) {
  if (open == nullptr) open = open_xpc_connection;
  // NUL-terminated copies, and the result text, freed on every path.
  const std::string name(label);
  const std::string version(vpnctk::Version);
  char* raw = open(name.c_str(), version.c_str());
  const std::string text = raw ? raw : "";
  std::free(raw);

  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (pieces.size() != 2) return Fail("invalid XPC open result");
  log::Info("helper RPC socket path: ", pieces[0]);
  if (pieces[0].empty()) return Fail("invalid UNIX socket path");
  return StartInfo{std::move(pieces[0]), std::move(pieces[1])};
}

}  // namespace qirna::platform::detail

// Exported under its plain name for the native library to call back into.
extern "C" void helperCallback(void) {
  qirna::log::Info("helperCallback: called");
}
