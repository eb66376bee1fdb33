// RPCClient: the client end of the helper's management socket. It dials the
// socket path its caller gives once, refuses a peer that is not root, authenticates,
// makes the connect, status and disconnect calls, and runs the polling
// thread that moves the helper's status events into a channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/vpnctk/common/records.h"
#include "client/vpnctk/rpc/jsonrpc.h"
#include "common/base/error.h"
#include "common/base/ring.h"
#include "common/event/event.h"
#include "common/profile/profile.h"

namespace qirna::rpc {

// One connect attempt, given up after this long.
inline constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(5);
// Events waiting for the client event loop.
inline constexpr std::size_t kEventChanCapacity = 10;
// How long the polling thread and the event loop look for room or an event
// in the channel before they sleep, when another processor may run the
// other and it is not asleep in the channel: a burst of events then passes
// without a thread wake-up per event.
inline constexpr std::chrono::microseconds kEventChanLook{50};

// The caller's carrier of cancellation and deadlines: kept by the client,
// consulted by none of its operations.
struct Context {};

// Where NewClient dials: the agent passes the platform's fixed socket path,
// tests a temporary path and a short time-out.
struct Endpoint {
  std::string Path;
  std::chrono::nanoseconds Timeout = kConnectTimeout;
};

// The event channel: a ring of kEventChanCapacity slots between the polling
// thread and the client event loop (a test may make one of less capacity).
using EventChannel = Ring<event::VPNStatusEvent, kEventChanCapacity>;

// Raised by Status, Disconnect and the polling thread when the call fails.
class CallFailure : public std::runtime_error {
 public:
  explicit CallFailure(qirna::Error error)
      : std::runtime_error(error.Message()), error_(std::move(error)) {}
  const qirna::Error& error() const { return error_; }

 private:
  qirna::Error error_;
};

class RPCClient final {
 public:
  // Over a connected socket whose peer has been checked (NewClient does
  // that); starts the connection's reader thread.
  RPCClient(Context ctx, int fd);
  // The product keeps its client until the process ends; tests end theirs:
  // the connection is shut down and the threads joined, without records.
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // "VPNAuth.Auth" with the password: the call's error unchanged, or "RPC
  // authentication failed" when the helper answers "success" false.
  Result<void> Authenticate(std::string_view password);

  // Starts a polling thread: it polls without pause or end and queues every
  // event, waiting while the channel is full. A failed poll ends the process
  // after the record "could not call poll RPC: ".
  void StartPolling();

  // "VPNServiceProxy.Connect" with the three records (the profile null),
  // or with the profile alone. Logs "connect status: " and the reply's
  // status; the call's error comes back unchanged.
  Result<void> Connect(const common::VPNServer* server, const common::VPNCredential* credential,
                       const common::VPNConfiguration* config);
  Result<void> ConnectProfile(const profile::VPNProfile* profile);

  // The helper's status. Throws CallFailure after the record "could not
  // call status RPC: " when the call fails.
  common::VPNConnectionStatus Status();

  // Throws CallFailure after the record "could not call disconect RPC: "
  // when the call fails.
  void Disconnect(bool force);

  // The channel the polling thread fills; the same one on every call.
  std::shared_ptr<EventChannel> EventChan() const { return event_chan_; }

  // One Poll: the events of its reply, in order, perhaps none. Throws
  // CallFailure after the record "could not call poll RPC: ".
  std::vector<event::VPNStatusEvent> poll();

 private:
  void pollLoop();

  const Context ctx_;
  jsonrpc::Client client_;
  const std::shared_ptr<EventChannel> event_chan_;

  std::mutex polling_mu_;
  std::vector<std::jthread> polling_;  // guarded by polling_mu_
};

// Dials the endpoint's path once, within its time-out, and accepts only a
// root peer; nothing is written before that check. Errors: the dial error
// (after the record "error dialing: "), or "RPC client peer is not
// privileged" (after the warning "remote UNIX peer is not running as a
// privileged user!").
Result<std::shared_ptr<RPCClient>> NewClient(Context ctx, const Endpoint& endpoint);

}  // namespace qirna::rpc
