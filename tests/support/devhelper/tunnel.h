// The development helper's scripted tunnel: a small state machine that
// answers connect, disconnect and status as the client relies on, and
// queues the status events that Poll hands out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

class Tunnel final {
 public:
  explicit Tunnel(TunnelOptions options);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Each returns the status after the change.
  ConnectionStatus Connect();
  // Without force: Disconnected. With force: Shutdown, as a quitting client
  // waits for.
  ConnectionStatus Disconnect(bool force);
  ConnectionStatus Status() const;

  // Waits until there are events or `timeout` has passed, or until
  // `cancelled` is set and Wake() called; takes every queued event.
  std::vector<event::VPNStatusEvent> Poll(std::chrono::milliseconds timeout,
                                          const std::atomic<bool>& cancelled);
  // Wakes every waiting Poll so that it looks at its `cancelled` flag.
  void Wake();

 private:
  void emitLocked(event::VPNStatus status, bool fatal = false,
                  std::shared_ptr<const errors::VPNError> error = nullptr);
  void run(std::stop_token stop);

  const TunnelOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  ConnectionStatus state_ = ConnectionStatus::Disconnected;  // guarded by mu_
  std::deque<event::VPNStatusEvent> events_;                 // guarded by mu_
  // When the pending connect completes; none when nothing is pending.
  std::optional<std::chrono::steady_clock::time_point> connect_due_;  // guarded by mu_
  std::jthread worker_;  // last: runs once the state above exists
};

}  // namespace qirna::devhelper
