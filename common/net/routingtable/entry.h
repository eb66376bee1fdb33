// One route as the route command takes it. No field is validated: the texts
// reach the route command unchanged.
#pragma once

#include <optional>
#include <string>

namespace qirna::routingtable {

struct RouteEntry {
  std::string Destination;  // dotted-decimal; the table's key
  std::string Netmask;      // exactly "255.255.255.255" makes a host route
  std::string Gateway;      // used by host routes only
  std::string Interface;    // used by network routes only

  // "10.1.2.3/8", or the mask in hexadecimal when it is not a prefix
  // ("10.1.2.3/ff00ff00"); "<nil>" unless both fields are IPv4 addresses.
  // The destination is shown as given, not reduced to its network number.
  std::string CIDR() const;

  // "[RouteEntry Destination=... Netmask=... Gateway=... Interface=...]"
  std::string String() const;
};

namespace detail {

// The prefix length of a netmask read as CIDR() reads it (dotted-decimal,
// or IPv4-mapped IPv6): none when the text is not an IPv4 address or the
// mask is not a run of one-bits followed only by zero-bits.
std::optional<int> NetmaskPrefixLength(const std::string& netmask);

}  // namespace detail
}  // namespace qirna::routingtable
