// Fuzz target: any bytes as a PKCS#12 archive under the password "secret",
// then as the blocks of a key pair.
#include <cstdint>
#include <string_view>

#include "common/profile/keypair.h"
#include "common/profile/pkcs12.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto blocks = qirna::profile::pkcs12::Decode(input, "secret");
  if (!blocks) return 0;
  auto pair = qirna::profile::X509KeyPair(*blocks);
  if (pair) pair->CommonName();
  return 0;
}
