// Start-up of the service-side modules, dependencies first.
#include "client/vpnctk/protocols/protocols.h"

#include "common/cryptoutil/names.h"
#include "common/net/routingtable/routingtable.h"
#include "common/tun/tun.h"

namespace qirna::protocols {

void Init() {
  cryptoutil::Init();
  routingtable::Init();
  tun::Init();
}

}  // namespace qirna::protocols
