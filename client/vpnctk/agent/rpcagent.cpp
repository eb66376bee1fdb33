// RPCAgent: each operation forwards to the RPC client; results, errors and
// raised failures pass through unchanged.
#include "client/vpnctk/agent/rpcagent.h"

namespace qirna::agent {

Result<void> RPCAgent::Connect(const common::VPNServer* server,
                               const common::VPNCredential* credential,
                               const common::VPNConfiguration* config) {
  return rpc_->Connect(server, credential, config);
}

Result<void> RPCAgent::ConnectProfile(const profile::VPNProfile* profile) {
  return rpc_->ConnectProfile(profile);
}

void RPCAgent::Disconnect(bool force) {
  rpc_->Disconnect(force);
}

std::shared_ptr<rpc::EventChannel> RPCAgent::EventChan() {
  return rpc_->EventChan();
}

void RPCAgent::Reload() {}

Result<void> RPCAgent::Start(const platform::StartInfo& info) {
  // The connection already exists, to the fixed path: ManagementSocket is
  // not used.
  if (auto auth = rpc_->Authenticate(info.ManagementPassword); !auth) return auth;
  rpc_->StartPolling();
  return {};
}

common::VPNConnectionStatus RPCAgent::Status() {
  return rpc_->Status();
}

void RPCAgent::Stop(const qirna::Error&) {}

}  // namespace qirna::agent
