// PEM encoder for a single block; the body lines are 64 characters, the
// last one shorter, and an empty body puts the end line straight after the
// begin line.
#include "common/profile/pem.h"

#include "common/profile/base64.h"

namespace qirna::profile::pem {

std::string Encode(std::string_view label, std::string_view der) {
  constexpr std::size_t kLine = 64;
  const std::string body = base64::Encode(der);
  std::string out;
  out.reserve(body.size() + body.size() / kLine + 2 * label.size() + 40);
  out.append("-----BEGIN ").append(label).append("-----\n");
  for (std::size_t i = 0; i < body.size(); i += kLine) {
    out.append(body, i, kLine);
    out += '\n';
  }
  out.append("-----END ").append(label).append("-----\n");
  return out;
}

}  // namespace qirna::profile::pem
