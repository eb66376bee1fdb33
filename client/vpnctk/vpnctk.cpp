// The toolkit's module-level values: the settings record, the agent-event
// channel and the installed configuration store.
#include "client/vpnctk/vpnctk.h"

#include "client/vpnctk/common/records.h"
#include "client/vpnctk/config.h"

namespace qirna::vpnctk {
namespace {

// Set once on the main thread before any other thread starts, then only
// read: no lock.
ConfigStore* g_store = nullptr;

}  // namespace

// Defined in this order on purpose: the settings record is made at start-up
// before the channel.
config Config;
Channel<std::shared_ptr<common::AgentEvent>> AgentChan(0);

void SetConfigStore(ConfigStore& store) {
  g_store = &store;
}

ConfigStore* InstalledConfigStore() {
  return g_store;
}

}  // namespace qirna::vpnctk
