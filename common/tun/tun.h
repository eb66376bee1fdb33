// The tunnel's aggregate traffic counters, published in the counter registry
// as "vpn.net.bytes_in", "vpn.net.bytes_out", "vpn.net.packets_in" and
// "vpn.net.packets_out".
#pragma once

#include "common/tun/counters.h"

namespace qirna::tun {

// Module start-up: publishes the four counters, in the order above. Runs
// once, however often it is called.
void Init();

extern Counter aggrBytesIn;
extern Counter aggrBytesOut;
extern Counter aggrPacketsIn;
extern Counter aggrPacketsOut;

}  // namespace qirna::tun
