// The route commands behind a routing table (routingtable_linux.cpp).
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/net/routingtable/entry.h"

namespace qirna::routingtable::detail {

// "add"/"delete" with -host D G N for a host route (netmask exactly
// "255.255.255.255"), or -net D -interface I N for any other.
Result<void> addEntry(const std::string& program, const RouteEntry& entry);
Result<void> removeEntry(const std::string& program, const RouteEntry& entry);

// Runs the route program with `args` and logs the outcome.
Result<void> runRoute(const std::string& program, const std::vector<std::string>& args);

}  // namespace qirna::routingtable::detail
