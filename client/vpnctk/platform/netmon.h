// The network-change monitor's name and test seams. Its C functions
// (register_network_change_monitor, remove_network_change_monitor,
// onDynamicStoreChanged, wait_for_route_change) are in native.h.
//
// The monitor watches the DNS state, the resolver configuration file, on the
// registering thread's run loop (notify::RunLoop::Current(); that thread must
// run it) and posts kNetworkChangeNotification on the process-local
// notification centre (notify::LocalCenter()) once for each batch of
// changes, with the centre itself as the object.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qirna::platform {

inline constexpr std::string_view kNetworkChangeNotification = "com.qirna.VPN.NetworkChanged";

// The file whose changes count as DNS-state changes.
inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";

namespace detail {

// Points the next registrations at another file. For tests.
void SetResolvConfPathForTesting(std::string path);

// The route wait (wait_for_route_change) reads rtnetlink's IPv4 route
// messages. Its receive buffer holds a burst of about 10,000 of them; past
// that the kernel drops messages, which may have held a deletion, so the
// wait then ends as for a change (0), after the line "routing messages lost
// (receive buffer full); taken as a route change" on standard output.

// Where a route wait is; reported on the waiting thread. For tests.
enum class RouteWaitStep {
  Listening,  // the routing socket is open and subscribed
  Passed,     // a message arrived that does not end the wait
};
void SetRouteWaitObserverForTesting(std::function<void(RouteWaitStep)> observer);

// Whether one datagram of the routing socket reports a deleted or replaced
// IPv4 route. Error messages, additions, other kinds and malformed or cut
// messages do not count.
bool ReportsRouteChange(const void* data, std::size_t length);

}  // namespace detail
}  // namespace qirna::platform
