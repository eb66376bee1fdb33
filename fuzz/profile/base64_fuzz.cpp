// Fuzz target: any bytes to the base64 decoder. Whatever decodes must encode
// and decode back to the same bytes; an error names a byte inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/profile/base64.h"
#include "common/profile/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base64 = qirna::profile::base64;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = base64::Decode(input);
  if (!decoded) {
    const std::string prefix = "illegal base64 data at input byte ";
    const std::string& text = decoded.error().Message();
    if (!text.starts_with(prefix)) std::abort();
    if (std::stoull(text.substr(prefix.size())) > size) std::abort();
    return 0;
  }
  if (decoded->size() > size / 4 * 3) std::abort();
  auto back = base64::Decode(base64::Encode(*decoded));
  if (!back || *back != *decoded) std::abort();
  qirna::profile::pem::Encode("CERTIFICATE", *decoded);
  return 0;
}
