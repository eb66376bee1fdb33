// Fuzz target: any bytes as a profile file. A profile that parses must
// survive the validity test, its text form, and a write and read unchanged.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/log/format.h"
#include "common/profile/profile.h"

namespace {

// Records are formatted as usual but go nowhere.
const bool kQuiet = [] {
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  qirna::log::detail::SetOutputForTesting(devnull, devnull, false);
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto p = qirna::profile::Parse(input);
  if (!p) return 0;
  p->IsValid();
  p->String();
  p->VPNConfiguration();
  auto json = p->JSON();
  if (!json) std::abort();
  auto again = qirna::profile::Parse(*json);
  if (!again || *again != *p) std::abort();
  return 0;
}
