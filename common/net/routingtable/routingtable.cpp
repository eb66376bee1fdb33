// The routing table: default-route splitting, the kept entries and the walk
// that removes them all.
#include "common/net/routingtable/routingtable.h"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/net/routingtable/route_command.h"

namespace qirna::routingtable {

Result<void> RoutingTable::Add(std::shared_ptr<RouteEntry> entry) {
  if (entry->Destination == "0.0.0.0" && entry->Netmask == "0.0.0.0") {
    log::Info("overriding default route with 0.0.0.0/1 and 128.0.0.0/1");
    auto low = std::make_shared<RouteEntry>(*entry);
    low->Destination = "0.0.0.0";
    low->Netmask = "128.0.0.0";
    auto high = std::make_shared<RouteEntry>(*entry);
    high->Destination = "128.0.0.0";
    high->Netmask = "128.0.0.0";
    if (auto added = Add(std::move(low)); !added) return added;
    return Add(std::move(high));
  }
  if (auto added = detail::addEntry(routeProgram_, *entry); !added) return added;
  std::string key = entry->Destination;
  entries_.insert_or_assign(std::move(key), std::move(entry));
  return {};
}

Result<void> RoutingTable::Remove(const RouteEntry& entry) {
  if (auto removed = detail::removeEntry(routeProgram_, entry); !removed) return removed;
  entries_.erase(entry.Destination);
  return {};
}

Result<void> RoutingTable::RemoveAll() {
  if (entries_.empty()) return {};
  log::Info("removing routes: ", String());
  // Walk a snapshot: Remove() erases from the map, and every entry present
  // now must be visited exactly once.
  const std::vector<std::pair<std::string, std::shared_ptr<RouteEntry>>> walk(entries_.begin(),
                                                                              entries_.end());
  Result<void> last;
  for (const auto& [destination, entry] : walk) {
    if (auto removed = Remove(*entry); !removed) {
      log::Warn(
          fmt::format("error removing added route {}: {}", destination, removed.error().Message()));
      last = std::move(removed);
    }
  }
  return last;
}

std::string RoutingTable::String() const {
  std::string out = "[RoutingTable entries=";
  bool first = true;
  for (const auto& [destination, entry] : entries_) {
    if (!first) out += ',';
    first = false;
    out += entry->Destination;
    out += '/';
    out += entry->Netmask;
  }
  out += ']';
  return out;
}

namespace {
std::once_flag g_init;
// Lives until the process ends; nothing reads or changes it after start-up.
RoutingTable* g_mainTable = nullptr;
}  // namespace

void Init() {
  std::call_once(g_init, [] { g_mainTable = new RoutingTable(); });
}

const RoutingTable* mainTable() {
  return g_mainTable;
}

}  // namespace qirna::routingtable
