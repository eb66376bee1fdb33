// The route commands: iproute2's `ip route` argument lists for host and
// network routes, run with standard output and error collected together.
//
// The system's `route` (net-tools) speaks another syntax than the BSD one
// and is often not installed, so routes go through `ip`: a network route
// through interface I is "route add D/P dev I", a host route
// "route add D/32 via G", and removal the same words after "del".
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/base/input_text.h"
#include "common/log/log.h"
#include "common/net/routingtable/route_command.h"
#include "common/process/process.h"

namespace qirna::routingtable::detail {
namespace {

// The destination text goes through unchanged: ip and the kernel judge it.
// The netmask becomes a prefix length, which a mask with holes does not
// have; such a route is refused before anything runs.
Result<std::vector<std::string>> routeArgs(const char* verb, const RouteEntry& entry) {
  if (entry.Netmask == "255.255.255.255") {
    return std::vector<std::string>{"route", verb, entry.Destination + "/32", "via", entry.Gateway};
  }
  const auto prefix = NetmaskPrefixLength(entry.Netmask);
  if (!prefix) {
    return Fail(fmt::format("netmask \"{}\" is not a contiguous prefix", CutInput(entry.Netmask)));
  }
  return std::vector<std::string>{"route", verb, fmt::format("{}/{}", entry.Destination, *prefix),
                                  "dev", entry.Interface};
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

Result<void> runEntry(const std::string& program, const char* verb, std::string_view record,
                      const RouteEntry& entry) {
  const auto args = routeArgs(verb, entry);
  if (!args) {
    log::Error("route error: ", args.error());
    return Fail(args.error());
  }
  log::Info(record, joinArgs(*args));
  return runRoute(program, *args);
}

}  // namespace

Result<void> addEntry(const std::string& program, const RouteEntry& entry) {
  return runEntry(program, "add", "adding route: ", entry);
}

Result<void> removeEntry(const std::string& program, const RouteEntry& entry) {
  return runEntry(program, "del", "removing route: ", entry);
}

Result<void> runRoute(const std::string& program, const std::vector<std::string>& args) {
  auto run = process::CombinedOutput(program, args);
  if (!run.status) {
    // ip says why on its error stream ("Cannot find device ...",
    // "RTNETLINK answers: File exists"); the bare exit status would not.
    std::string_view said = run.output;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
    Error error = run.status.error();
    if (!said.empty()) error = Error(error.Message() + ": " + std::string(said));
    log::Error("route error: ", error);
    return Fail(std::move(error));
  }
  log::Info("route: ", run.output);
  return {};
}

}  // namespace qirna::routingtable::detail
