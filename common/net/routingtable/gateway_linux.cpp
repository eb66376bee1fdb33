// Default-gateway lookup over rtnetlink: dumps the main IPv4 routing table
// of the calling thread's network namespace and takes the default route
// with the lowest metric.
#include "common/net/routingtable/gateway.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common/base/unique_fd.h"

namespace {

constexpr std::size_t kInterfaceWidth = 16;  // IFNAMSIZ
// Gateway buffer width from the header's contract; fill() puts at most 39 bytes of text in it,
// which holds any dotted-decimal address.
constexpr std::size_t kGatewayWidth = 40;

// A route with no RTA_PRIORITY keeps priority 0, the best possible metric. An ifindex of 0 means
// no interface was found, and getDefaultRoute then reports no name.
struct DefaultRoute {
  std::uint32_t priority = 0;
  int ifindex = 0;
  std::string gateway;
};

// The interface and gateway of one route message; for a multipath route,
// those of its first hop.
void readRoute(const nlmsghdr* msg, DefaultRoute* route) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
  int len = static_cast<int>(RTM_PAYLOAD(msg));
  // RTA_NEXT shrinks len by each attribute's aligned size, and RTA_OK stops at the first attribute
  // that no longer fits.
  for (const rtattr* attr = RTM_RTA(rt); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
    switch (attr->rta_type) {
      case RTA_OIF:
        // Each payload size is checked before memcpy, so a short attribute is skipped rather than
        // overread.
        if (RTA_PAYLOAD(attr) >= sizeof(int))
          std::memcpy(&route->ifindex, RTA_DATA(attr), sizeof(int));
        break;
      case RTA_PRIORITY:
        if (RTA_PAYLOAD(attr) >= sizeof(std::uint32_t)) {
          std::memcpy(&route->priority, RTA_DATA(attr), sizeof(std::uint32_t));
        }
        break;
      case RTA_GATEWAY:
        if (RTA_PAYLOAD(attr) >= 4) {
          char text[INET_ADDRSTRLEN] = {};
          if (::inet_ntop(AF_INET, RTA_DATA(attr), text, sizeof text)) route->gateway = text;
        }
        break;
      case RTA_MULTIPATH: {
        if (RTA_PAYLOAD(attr) < sizeof(rtnexthop)) break;
        const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
        // The first hop's own length must fit inside the attribute before its nested attributes
        // are walked; later hops are never read.
        if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > RTA_PAYLOAD(attr)) break;
        // An RTA_OIF seen earlier is kept, but one that comes after RTA_MULTIPATH overwrites the
        // hop's index in the case above.
        if (route->ifindex == 0) route->ifindex = hop->rtnh_ifindex;
        // The bytes left for the hop's nested attributes, after its rtnexthop header.
        int hop_len = static_cast<int>(hop->rtnh_len - RTNH_LENGTH(0));
        for (const auto* a = static_cast<const rtattr*>(RTNH_DATA(hop)); RTA_OK(a, hop_len);
             a = RTA_NEXT(a, hop_len)) {
          // The empty check keeps a top-level RTA_GATEWAY that was seen before this attribute.
          if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= 4 && route->gateway.empty()) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text)) route->gateway = text;
          }
        }
        break;
      }
      default:
        break;
    }
  }
}

// A default route of the main table that carries traffic, from one message.
bool isDefaultRoute(const nlmsghdr* msg) {
  // The length check comes before any read of the rtmsg body.
  if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
  if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) {
    return false;
  }
  // The table id may be given only as an attribute (ids above 255).
  std::uint32_t table = rt->rtm_table;
  int len = static_cast<int>(RTM_PAYLOAD(msg));
  for (const rtattr* attr = RTM_RTA(rt); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
    if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof table) {
      std::memcpy(&table, RTA_DATA(attr), sizeof table);
    }
  }
  return table == RT_TABLE_MAIN;
}

std::optional<DefaultRoute> findDefaultRoute() {
  // UniqueFd closes the socket on every return path.
  const qirna::UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return std::nullopt;

  struct {
    nlmsghdr header;
    rtmsg body;
  } request{};
  // Only the family is set, so the dump covers every IPv4 route. Table, type and destination are
  // filtered afterwards.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }

  std::optional<DefaultRoute> best;
  alignas(nlmsghdr) char buf[32768];
  while (true) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    // Any other receive error, or end of stream, returns the best route found so far, which may be
    // none.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return best;
    int len = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(msg, len);
         msg = NLMSG_NEXT(msg, len)) {
      // An error reply ends the dump like DONE does, keeping any routes already read.
      if (msg->nlmsg_type == NLMSG_DONE || msg->nlmsg_type == NLMSG_ERROR) return best;
      if (!isDefaultRoute(msg)) continue;
      DefaultRoute route;
      readRoute(msg, &route);
      // The strict comparison keeps the first of equal metrics. With metrics 600 then 100, the 100
      // route wins.
      if (!best || route.priority < best->priority) best = route;
    }
  }
}

// A bounded copy that always leaves terminated text: at most width - 1
// bytes of `text`, then zero bytes up to the width.
void fill(char* buffer, std::size_t width, const std::string& text) {
  // A null buffer is skipped, so a caller may omit either value.
  if (!buffer) return;
  std::memset(buffer, 0, width);
  // A 20-byte text into the 16-byte interface buffer keeps 15 bytes plus a zero.
  std::memcpy(buffer, text.data(), std::min(text.size(), width - 1));
}

}  // namespace

extern "C" void getDefaultRoute(char* ifname, char* gateway) {
  std::string interface_name;
  std::string router;
  if (const auto route = findDefaultRoute()) {
    char name[IF_NAMESIZE] = {};
    // If the index no longer names an interface, the name stays empty while the gateway is still
    // reported.
    if (route->ifindex > 0 && ::if_indextoname(static_cast<unsigned>(route->ifindex), name)) {
      interface_name = name;
    }
    router = route->gateway;
  }
  fill(ifname, kInterfaceWidth, interface_name);
  fill(gateway, kGatewayWidth, router);
}
