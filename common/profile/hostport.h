// Splitting of a server address into host and port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qirna::profile::hostport {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // the text after the last colon
};

// The port is everything after the last ":". A bracketed host ("[v6]") must
// end directly before that colon and may hold "%"; an unbracketed host may
// hold neither ":" nor "%". No other bracket may stand anywhere. None when
// the address does not split that way.
std::optional<HostPort> Split(std::string_view address);

// A decimal integer with an optional "+" or "-" sign that fits in 64 signed
// bits; none for anything else.
std::optional<std::int64_t> ParsePort(std::string_view text);

}  // namespace qirna::profile::hostport
