// Start-up of the service-side modules: the network-support tables that the
// executable carries for the helper side. Nothing in the client reads them.
#pragma once

namespace qirna::protocols {

// Builds, in this order and once per process: the cipher-suite table and
// the default cipher list, the empty main routing table, and the four
// published traffic counters. Call it once before the program's main work.
void Init();

}  // namespace qirna::protocols
