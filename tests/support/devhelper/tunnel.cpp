// The scripted tunnel's state changes and the events they make.
#include "tests/support/devhelper/tunnel.h"

#include "common/errors/errors.h"
#include "common/log/log.h"

namespace qirna::devhelper {

// worker_ is the last member, so run starts only once options_, sink_, mu_, cv_ and state_ exist.
Tunnel::Tunnel(TunnelOptions options, EventSink sink)
    : options_(options),
      sink_(std::move(sink)),
      worker_([this](std::stop_token stop) { run(stop); }) {}

// Both of run's waits take the stop token and return on this request; worker_'s own destruction
// then joins the thread.
Tunnel::~Tunnel() {
  worker_.request_stop();
  cv_.notify_all();
}

void Tunnel::emitLocked(event::VPNStatus status, bool fatal,
                        std::shared_ptr<const errors::VPNError> error) {
  // Time is wall-clock nanoseconds since the epoch, unlike connect_due_, which uses the steady
  // clock.
  event::VPNStatusEvent e;
  e.Time = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  e.Type = event::StatusEventType;
  e.Fatal = fatal;
  e.Error = std::move(error);
  e.Status = status;
  log::Info("tunnel event: ", e);
  // The sink runs with mu_ held, so events reach it in the order the state changed.
  sink_(e);
}

ConnectionStatus Tunnel::Connect() {
  std::lock_guard lock(mu_);
  // A repeated Connect emits nothing and leaves any pending due time as it was.
  if (state_ == ConnectionStatus::Connecting || state_ == ConnectionStatus::Connected) {
    return state_;
  }
  // With burst 5 this emits Connecting, then three Reasserting events (i = 2, 3, 4), then
  // Connected. No due time is set, so run has nothing to complete.
  if (options_.burst > 2) {
    emitLocked(event::VPNStatus::Connecting);
    for (int i = 2; i < options_.burst; ++i) emitLocked(event::VPNStatus::Reasserting);
    emitLocked(event::VPNStatus::Connected);
    state_ = ConnectionStatus::Connected;
    return state_;
  }
  state_ = ConnectionStatus::Connecting;
  emitLocked(event::VPNStatus::Connecting);
  // run completes the connect at this time; the notify wakes it from its wait for a due time.
  connect_due_ = std::chrono::steady_clock::now() + options_.connect_delay;
  cv_.notify_all();
  return state_;
}

ConnectionStatus Tunnel::Disconnect(bool force) {
  std::lock_guard lock(mu_);
  // Clearing the due time cancels a pending connect. The event is emitted even when already
  // disconnected.
  connect_due_.reset();
  cv_.notify_all();
  state_ = ConnectionStatus::Disconnected;
  emitLocked(force ? event::VPNStatus::Shutdown : event::VPNStatus::Disconnected);
  return state_;
}

ConnectionStatus Tunnel::Status() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Completes a pending connect once its time has come.
void Tunnel::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!connect_due_) {
      cv_.wait(lock, stop, [&] { return connect_due_.has_value(); });
      continue;
    }
    const auto due = *connect_due_;
    // True means the due time was cleared by Disconnect, or replaced by a new Connect, before it
    // came, so the loop reads it again. False means it timed out or a stop was requested.
    if (cv_.wait_until(lock, stop, due, [&] { return !connect_due_ || *connect_due_ != due; })) {
      continue;  // cancelled or replaced
    }
    // A stop also makes wait_until return false, so it must be checked before completing the
    // connect.
    if (stop.stop_requested()) break;
    connect_due_.reset();
    if (options_.auth_fail_event) {
      state_ = ConnectionStatus::Disconnected;
      emitLocked(event::VPNStatus::Error, true,
                 std::make_shared<const errors::VPNError>(errors::ErrAuthenticationFailed));
    } else {
      state_ = ConnectionStatus::Connected;
      emitLocked(event::VPNStatus::Connected);
    }
  }
}

}  // namespace qirna::devhelper
