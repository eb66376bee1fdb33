// agent::New: the management connection at the platform's socket path, or a
// panic record.
#include "client/vpnctk/agent/agent.h"

#include "client/vpnctk/agent/rpcagent.h"
#include "common/log/log.h"

namespace qirna::agent {

std::shared_ptr<ClientAgent> New() {
  return New(DefaultEndpoint());
}

rpc::Endpoint DefaultEndpoint() {
  // RPCSocketPath has no failure case.
  return rpc::Endpoint{platform::RPCSocketPath().value_or(std::string()), rpc::kConnectTimeout};
}

std::shared_ptr<ClientAgent> New(const rpc::Endpoint& endpoint) {
  // An empty context: no deadline, never cancelled.
  auto client = rpc::NewClient(rpc::Context{}, endpoint);
  if (!client) log::Panic(client.error());
  return std::make_shared<RPCAgent>(std::move(*client));
}

}  // namespace qirna::agent
