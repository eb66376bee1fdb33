// ClientAgent: the tray application's one interface to the privileged
// helper (connect, disconnect, status, and the helper's events), and
// agent::New, which makes the one implementation over the management RPC
// client.
#pragma once

#include <memory>

#include "client/vpnctk/common/records.h"
#include "client/vpnctk/platform/platform.h"
#include "client/vpnctk/rpc/client.h"
#include "common/base/error.h"
#include "common/profile/profile.h"

namespace qirna::agent {

class ClientAgent {
 public:
  virtual ~ClientAgent() = default;

  // Connect with the three records instead of a profile; nothing in the
  // tray calls it.
  virtual Result<void> Connect(const common::VPNServer* server,
                               const common::VPNCredential* credential,
                               const common::VPNConfiguration* config) = 0;
  virtual Result<void> ConnectProfile(const profile::VPNProfile* profile) = 0;
  // Throws rpc::CallFailure when the call fails.
  virtual void Disconnect(bool force) = 0;
  // The channel of the helper's events; the same one on every call.
  virtual std::shared_ptr<rpc::EventChannel> EventChan() = 0;
  virtual void Reload() = 0;
  // Authenticates with the start information's password, then starts the
  // polling thread.
  virtual Result<void> Start(const platform::StartInfo& info) = 0;
  // Throws rpc::CallFailure when the call fails.
  virtual common::VPNConnectionStatus Status() = 0;
  virtual void Stop(const qirna::Error& error) = 0;
};

// Opens the management connection (rpc::NewClient at DefaultEndpoint())
// and returns the agent over it. A connection that cannot be opened is a
// panic record carrying the error: log::PanicRecord is thrown and New does
// not return.
std::shared_ptr<ClientAgent> New();
// The same at another endpoint; for tests.
std::shared_ptr<ClientAgent> New(const rpc::Endpoint& endpoint);

// The management socket: platform::RPCSocketPath() and the 5-second
// time-out. The agent looks the path up, so that the RPC client needs
// nothing of the platform module.
rpc::Endpoint DefaultEndpoint();

}  // namespace qirna::agent
