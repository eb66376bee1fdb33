// The tunnel's aggregate traffic counters and their publication.
#include "common/tun/tun.h"

#include <mutex>

#include "common/log/log.h"

namespace qirna::tun {

// Constant-initialised, so they exist before any module's start-up runs.
Counter aggrBytesIn;
Counter aggrBytesOut;
Counter aggrPacketsIn;
Counter aggrPacketsOut;

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // This flag makes the publication happen once per process; a refusal
    // can only mean that other code took one of these names first.
    for (auto [name, counter] : {std::pair{"vpn.net.bytes_in", &aggrBytesIn},
                                 std::pair{"vpn.net.bytes_out", &aggrBytesOut},
                                 std::pair{"vpn.net.packets_in", &aggrPacketsIn},
                                 std::pair{"vpn.net.packets_out", &aggrPacketsOut}}) {
      if (auto published = PublishCounter(name, *counter); !published) {
        log::Error(published.error());
      }
    }
  });
}

}  // namespace qirna::tun
