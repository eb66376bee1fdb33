// The set of routes added through this module, each added to and removed
// from the system's routing table by running the route command. A request
// for the default route becomes the two half-range routes 0.0.0.0/1 and
// 128.0.0.0/1, so the system's own default route stays untouched.
//
// A table has no lock: one thread at a time uses it. Every route command
// runs synchronously and is logged; errors come back as values.
//
// The route commands run iproute2's ip at a fixed path rather than through
// the executable search path: the caller is a privileged helper, whose
// environment must not choose the program it runs as root. /sbin/ip is the
// place every common distribution provides, merged /usr or not.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/net/routingtable/entry.h"

namespace qirna::routingtable {

inline constexpr std::string_view kRouteProgram = "/sbin/ip";

class RoutingTable final {
 public:
  // `routeProgram` is the program that runs the route commands (it takes
  // ip's arguments); tests may pass another.
  explicit RoutingTable(std::string routeProgram = std::string(kRouteProgram))
      : routeProgram_(std::move(routeProgram)) {}

  // Adds the route and keeps the caller's very entry under its destination,
  // replacing whatever was kept there. The default route (0.0.0.0 with
  // netmask 0.0.0.0, as exact texts) is added as its two halves instead;
  // when the second half fails, the first stays added and kept.
  Result<void> Add(std::shared_ptr<RouteEntry> entry);

  // Deletes the route, then forgets the entry kept under its destination.
  // On failure the table is unchanged.
  Result<void> Remove(const RouteEntry& entry);

  // Removes every kept entry, going on past failures (each is logged as a
  // warning; failed entries stay kept). Returns the last failure, if any.
  Result<void> RemoveAll();

  // "[RoutingTable entries=0.0.0.0/128.0.0.0,128.0.0.0/128.0.0.0]"
  std::string String() const;

  // The kept entries by destination, in the order walks use.
  const std::map<std::string, std::shared_ptr<RouteEntry>>& Entries() const { return entries_; }

 private:
  std::string routeProgram_;
  std::map<std::string, std::shared_ptr<RouteEntry>> entries_;
};

// Module start-up: makes the module's empty main table. Runs once, however
// often it is called.
void Init();

// The main table made by Init(); null before it.
const RoutingTable* mainTable();

}  // namespace qirna::routingtable
