// RPCAgent: ClientAgent over the management RPC client. It keeps no state
// of its own besides the client and holds no lock.
#pragma once

#include <memory>

#include "client/vpnctk/agent/agent.h"
#include "client/vpnctk/rpc/client.h"

namespace qirna::agent {

class RPCAgent final : public ClientAgent {
 public:
  explicit RPCAgent(std::shared_ptr<rpc::RPCClient> client) : rpc_(std::move(client)) {}

  Result<void> Connect(const common::VPNServer* server, const common::VPNCredential* credential,
                       const common::VPNConfiguration* config) override;
  Result<void> ConnectProfile(const profile::VPNProfile* profile) override;
  void Disconnect(bool force) override;
  std::shared_ptr<rpc::EventChannel> EventChan() override;
  // Does nothing.
  void Reload() override;
  // The authentication error comes back unchanged, and then no polling
  // starts. Nothing guards against a second Start: it authenticates again
  // and starts a second polling thread on the same channel.
  Result<void> Start(const platform::StartInfo& info) override;
  common::VPNConnectionStatus Status() override;
  // Does nothing; the error is not read.
  void Stop(const qirna::Error& error) override;

 private:
  const std::shared_ptr<rpc::RPCClient> rpc_;
};

}  // namespace qirna::agent
