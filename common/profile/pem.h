// PEM text of one block without headers: begin line, base64 body in lines
// of 64 characters, end line, each ended by a line feed.
#pragma once

#include <string>
#include <string_view>

namespace qirna::profile::pem {

std::string Encode(std::string_view label, std::string_view der);

}  // namespace qirna::profile::pem
