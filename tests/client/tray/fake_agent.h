// A ClientAgent for the tray application's tests: records the calls the
// application makes, fails ConnectProfile when told to, and hands out an
// event channel the test feeds. Calls come from the main thread; EventChan
// from the event loop's thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/vpnctk/agent/agent.h"
#include "common/base/channel.h"
#include "common/event/event.h"

namespace qirna::vpntray::testing {

class FakeAgent final : public agent::ClientAgent {
 public:
  // A rendezvous channel: a send returns once the loop has taken the event,
  // so after the next send the loop has finished with the one before.
  std::shared_ptr<rpc::EventChannel> events = std::make_shared<rpc::EventChannel>(0);
  // ConnectProfile fails with this when set.
  std::optional<Error> connectError;
  // Disconnect raises this failure when set, as a failed call does.
  std::optional<Error> disconnectFailure;

  // "ConnectProfile <server>", "Disconnect force=<bool>", ...
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<void> Connect(const common::VPNServer*, const common::VPNCredential*,
                       const common::VPNConfiguration*) override {
    Record("Connect");
    return {};
  }
  Result<void> ConnectProfile(const profile::VPNProfile* p) override {
    Record("ConnectProfile " + (p ? p->Server : std::string("<nil>")));
    if (connectError) return std::unexpected(*connectError);
    return {};
  }
  void Disconnect(bool force) override {
    Record(std::string("Disconnect force=") + (force ? "true" : "false"));
    if (disconnectFailure) throw rpc::CallFailure(*disconnectFailure);
  }
  std::shared_ptr<rpc::EventChannel> EventChan() override { return events; }
  void Reload() override { Record("Reload"); }
  Result<void> Start(const platform::StartInfo&) override {
    Record("Start");
    return {};
  }
  common::VPNConnectionStatus Status() override {
    Record("Status");
    return 0;
  }
  void Stop(const Error&) override { Record("Stop"); }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace qirna::vpntray::testing
