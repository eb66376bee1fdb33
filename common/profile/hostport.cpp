// Host and port splitting of server addresses, and port number parsing.
#include "common/profile/hostport.h"

#include <charconv>
#include <cstdint>

namespace qirna::profile::hostport {

std::optional<HostPort> Split(std::string_view a) {
  const std::size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t open_from = 0;   // no "[" may stand at or after this
  std::size_t close_from = 0;  // no "]" may stand at or after this
  if (a.front() == '[') {
    const std::size_t end = a.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = a.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
    if (host.find('%') != std::string_view::npos) return std::nullopt;
  }
  if (a.find('[', open_from) != std::string_view::npos) return std::nullopt;
  if (a.find(']', close_from) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(a.substr(colon + 1))};
}

std::optional<std::int64_t> ParsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Magnitude up to 2^63 so that the most negative value fits too.
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = INT64_MAX;
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace qirna::profile::hostport
