// RPCClient over the JSON-RPC client: dialing and the peer check, the five
// calls with their records, and the polling thread.
#include "client/vpnctk/rpc/client.h"

#include <unistd.h>

#include <iterator>

#include "client/vpnctk/rpc/conn.h"
#include "client/vpnctk/rpc/records.h"
#include "common/log/log.h"
#include "common/net/peercred/peercred.h"

namespace qirna::rpc {

RPCClient::RPCClient(Context ctx, int fd)
    : ctx_(ctx),
      client_(fd),
      event_chan_(std::make_shared<EventChannel>(kEventChanCapacity, kEventChanLook)) {}

RPCClient::~RPCClient() {
  // A polling thread waiting to queue an event gives up when the channel
  // closes; one waiting for a Poll reply when the connection does. Both are
  // joined before the connection's reader.
  event_chan_->Close();
  client_.BeginClose();
  std::lock_guard lock(polling_mu_);
  polling_.clear();
}

Result<void> RPCClient::Authenticate(std::string_view password) {
  AuthArgs args{std::string(password)};
  AuthResult reply;
  if (auto done = client_.Call(kMethodAuth, Params(args), Into(reply)); !done) return done;
  if (!reply.Success) return Fail("RPC authentication failed");
  return {};
}

void RPCClient::StartPolling() {
  std::lock_guard lock(polling_mu_);
  polling_.emplace_back([this] { pollLoop(); });
}

Result<void> RPCClient::Connect(const common::VPNServer* server,
                                const common::VPNCredential* credential,
                                const common::VPNConfiguration* config) {
  ConnectArgs args{nullptr, server, credential, config};
  VPNResult reply;
  if (auto done = client_.Call(kMethodConnect, Params(args), Into(reply)); !done) return done;
  log::Info("connect status: ", reply.Status);
  return {};
}

Result<void> RPCClient::ConnectProfile(const profile::VPNProfile* profile) {
  ConnectArgs args{profile, nullptr, nullptr, nullptr};
  VPNResult reply;
  if (auto done = client_.Call(kMethodConnect, Params(args), Into(reply)); !done) return done;
  // The reply's error text is not read: a non-empty one is still success.
  log::Info("connect status: ", reply.Status);
  return {};
}

common::VPNConnectionStatus RPCClient::Status() {
  StatusResult reply;
  if (auto done = client_.Call(kMethodStatus, Params(NoArgs{}), Into(reply)); !done) {
    log::Error("could not call status RPC: ", done.error());
    throw CallFailure(done.error());
  }
  return reply.Status;
}

void RPCClient::Disconnect(bool force) {
  VPNResult reply;  // decoded, never read
  if (auto done = client_.Call(kMethodDisconnect, Params(DisconnectArgs{force}), Into(reply));
      !done) {
    log::Error("could not call disconect RPC: ", done.error());
    throw CallFailure(done.error());
  }
}

std::vector<event::VPNStatusEvent> RPCClient::poll() {
  PollResult reply;
  if (auto done = client_.Call(kMethodPoll, Params(PollArgs{kPollTimeout}), Into(reply)); !done) {
    // A client that is being destroyed ends its polling quietly.
    if (!client_.Closing()) log::Error("could not call poll RPC: ", done.error());
    throw CallFailure(done.error());
  }
  return std::move(reply.Events);
}

void RPCClient::pollLoop() {
  for (;;) {
    std::vector<event::VPNStatusEvent> events;
    try {
      events = poll();
    } catch (const CallFailure&) {
      if (client_.Closing()) return;
      // Nothing on this thread handles it: the process ends.
      throw;
    }
    // The next Poll goes out only once every event of this one is queued.
    // Closed by the destructor, the channel takes no more.
    if (!event_chan_->SendEach(std::make_move_iterator(events.begin()),
                               std::make_move_iterator(events.end()))) {
      return;
    }
  }
}

Result<std::shared_ptr<RPCClient>> NewClient(Context ctx, const Endpoint& endpoint) {
  auto fd = DialUnix(endpoint.Path, endpoint.Timeout);
  if (!fd) {
    log::Error("error dialing: ", fd.error());
    return Fail(fd.error());
  }
  // Credentials that cannot be read count as not privileged.
  auto cred = peercred::Get(*fd);
  if (!cred || !cred->IsAdmin()) {
    log::Warn("remote UNIX peer is not running as a privileged user!");
    ::close(*fd);
    return Fail("RPC client peer is not privileged");
  }
  return std::make_shared<RPCClient>(ctx, *fd);
}

}  // namespace qirna::rpc
