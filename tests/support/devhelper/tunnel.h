// The development helper's scripted tunnel: a small state machine that
// answers connect, disconnect and status as the client relies on, and hands
// each status event to its sink as it happens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "client/vpnctk/common/records.h"
#include "common/event/event.h"

namespace qirna::devhelper {

// The numbers of the Status call are the client's own numbering; events
// carry event::VPNStatus values instead.
using common::ConnectionStatus;

struct TunnelOptions {
  // Connecting is followed by this wait, then Connected.
  std::chrono::milliseconds connect_delay{100};
  // Connect ends in an authentication-failure Error event instead.
  bool auth_fail_event = false;
  // When more than 2: Connect queues this many events at once (Connecting,
  // Reasserting..., Connected), for a client whose channel holds fewer.
  int burst = 0;
};

// Called with every event, in the order they happen, under the tunnel's
// lock: it must not call the tunnel.
using EventSink = std::function<void(const event::VPNStatusEvent&)>;

class Tunnel final {
 public:
  Tunnel(TunnelOptions options, EventSink sink);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Each returns the status after the change.
  ConnectionStatus Connect();
  // Without force: Disconnected. With force: Shutdown, as a quitting client
  // waits for.
  ConnectionStatus Disconnect(bool force);
  ConnectionStatus Status() const;

 private:
  void emitLocked(event::VPNStatus status, bool fatal = false,
                  std::shared_ptr<const errors::VPNError> error = nullptr);
  void run(std::stop_token stop);

  const TunnelOptions options_;
  const EventSink sink_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  ConnectionStatus state_ = ConnectionStatus::Disconnected;  // guarded by mu_
  // When the pending connect completes; none when nothing is pending.
  std::optional<std::chrono::steady_clock::time_point> connect_due_;  // guarded by mu_
  std::jthread worker_;  // last: runs once the state above exists
};

}  // namespace qirna::devhelper
