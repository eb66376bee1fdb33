// The route commands: argument lists for host and network routes, run
// through the route program with standard output and error collected
// together.
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/net/routingtable/route_command.h"
#include "common/process/process.h"

namespace qirna::routingtable::detail {
namespace {

std::vector<std::string> routeArgs(const char* verb, const RouteEntry& entry) {
  if (entry.Netmask == "255.255.255.255") {
    return {verb, "-host", entry.Destination, entry.Gateway, entry.Netmask};
  }
  return {verb, "-net", entry.Destination, "-interface", entry.Interface, entry.Netmask};
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

Result<void> addEntry(const std::string& program, const RouteEntry& entry) {
  const auto args = routeArgs("add", entry);
  log::Info("adding route: ", joinArgs(args));
  return runRoute(program, args);
}

Result<void> removeEntry(const std::string& program, const RouteEntry& entry) {
  const auto args = routeArgs("delete", entry);
  log::Info("removing route: ", joinArgs(args));
  return runRoute(program, args);
}

Result<void> runRoute(const std::string& program, const std::vector<std::string>& args) {
  auto run = process::CombinedOutput(program, args);
  if (!run.status) {
    log::Error("route error: ", run.status.error());
    return run.status;
  }
  log::Info("route: ", run.output);
  return {};
}

}  // namespace qirna::routingtable::detail
