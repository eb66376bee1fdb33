// The route commands behind a routing table (routingtable_linux.cpp).
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/net/routingtable/entry.h"

namespace qirna::routingtable::detail {

// Runs "route add"/"route del" through `program` (iproute2's ip): D/32 via G
// for a host route (netmask exactly "255.255.255.255"), D/P dev I for any
// other, where P is the netmask's prefix length. A netmask without one is
// an error, and nothing runs.
Result<void> addEntry(const std::string& program, const RouteEntry& entry);
Result<void> removeEntry(const std::string& program, const RouteEntry& entry);

// Runs the route program with `args` and logs the outcome. A failure's text
// carries what the program said about it.
Result<void> runRoute(const std::string& program, const std::vector<std::string>& args);

}  // namespace qirna::routingtable::detail
