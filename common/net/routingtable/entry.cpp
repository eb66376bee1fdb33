// The route record: its prefix notation and its text form.
#include "common/net/routingtable/entry.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace qirna::routingtable {
namespace {

using IPv4 = std::array<std::uint8_t, 4>;

// The 4-byte form of an address text: dotted-decimal, or an IPv4-mapped
// IPv6 text such as "::ffff:10.1.2.3". None for anything else.
std::optional<IPv4> ParseIPv4(const std::string& text) {
  IPv4 out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::memcpy(out.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(out.data(), &v6.s6_addr[12], 4);
    return out;
  }
  return std::nullopt;
}

// The number of leading one-bits when the mask is ones followed only by
// zeros; none otherwise.
std::optional<int> PrefixLength(const IPv4& mask) {
  const std::uint32_t m = (std::uint32_t{mask[0]} << 24) | (std::uint32_t{mask[1]} << 16) |
                          (std::uint32_t{mask[2]} << 8) | mask[3];
  const std::uint32_t inverted = ~m;
  // A contiguous mask inverts to a run of low one-bits: 2^k - 1.
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  return std::countl_one(m);
}

}  // namespace

std::optional<int> detail::NetmaskPrefixLength(const std::string& netmask) {
  const auto mask = ParseIPv4(netmask);
  if (!mask) return std::nullopt;
  return PrefixLength(*mask);
}

std::string RouteEntry::CIDR() const {
  const auto destination = ParseIPv4(Destination);
  const auto mask = ParseIPv4(Netmask);
  if (!destination || !mask) return "<nil>";
  const auto& d = *destination;
  std::string out = fmt::format("{}.{}.{}.{}/", d[0], d[1], d[2], d[3]);
  if (const auto length = PrefixLength(*mask)) {
    out += std::to_string(*length);
  } else {
    const auto& m = *mask;
    out += fmt::format("{:02x}{:02x}{:02x}{:02x}", m[0], m[1], m[2], m[3]);
  }
  return out;
}

std::string RouteEntry::String() const {
  return fmt::format("[RouteEntry Destination={} Netmask={} Gateway={} Interface={}]", Destination,
                     Netmask, Gateway, Interface);
}

}  // namespace qirna::routingtable
