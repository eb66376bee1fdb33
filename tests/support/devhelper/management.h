// The development helper's management server: JSON-RPC 1.0 on the
// management socket, the password of the XPC answer, the scripted tunnel,
// and failure modes that tests select on the command line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "tests/support/devhelper/flood.h"
#include "tests/support/devhelper/rate_limit.h"
#include "tests/support/devhelper/tunnel.h"

namespace qirna::devhelper {

// The most events that one Poll reply carries; more wait for the next Poll.
// Far under the client's bound on a reply (16 MiB): an event is under 200
// bytes.
inline constexpr std::size_t kMaxEventsPerReply = 64;
// A connection that has not authenticated this long after it was accepted
// is closed. The client authenticates at once.
inline constexpr std::chrono::milliseconds kAuthTimeout{5000};

struct ManagementOptions {
  std::string password;                       // --password: instead of a fresh one
  std::string record_path;                    // --record: each request line, appended
  bool refuse_password = false;               // --refuse-password
  std::map<std::string, std::string> errors;  // --error METHOD=TEXT: an error reply
  std::set<std::string> malformed;            // --malformed METHOD: a reply that is not JSON
  bool close_during_poll = false;             // --close-during-poll
  std::chrono::milliseconds auth_timeout = kAuthTimeout;  // --auth-timeout-ms N
  TunnelOptions tunnel;  // --connect-delay-ms N, --auth-fail-event, --burst N
  FloodOptions flood;    // --flood N, --flood-for MS, --long-error BYTES
};

// The options' lines for the usage text.
extern const char kManagementUsage[];

// Takes argv[i] (and its value, advancing i) when it is a management
// option. Returns false for anything else; `bad` is set when it was one of
// ours with a missing or wrong value.
bool ParseManagementOption(int argc, char** argv, int& i, ManagementOptions& options, bool& bad);

class ManagementServer final {
 public:
  ManagementServer(std::string socket_path, std::string password, ManagementOptions options);
  // Stop().
  ~ManagementServer();
  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;

  // Listens on the socket path, open to every local user: the client checks
  // that we are root, not the reverse. Fails when a process accepts
  // connections on that path; a socket file nobody listens on is replaced.
  // The record file (--record) is made anew: an existing file or link at
  // its path fails the start.
  Result<void> Start();
  // Closes every client connection, as a helper that goes away would.
  void CloseConnections();
  // Stops accepting, closes the connections, removes the socket file.
  void Stop();

 private:
  struct Connection;
  void acceptLoop();
  void admit(int fd);
  void serve(Connection& conn);
  void pollLoop(Connection& conn);
  void handle(Connection& conn, const std::string& line);
  void record(std::string_view line);
  void reapLocked();
  // Whether the acceptor may write a record of a connection now.
  bool mayLogAccept();
  void logUnloggedAccepts();
  // Every event of the tunnel, to every authenticated connection's queue.
  void deliver(const event::VPNStatusEvent& e);
  void subscribe(Connection& conn);
  void unsubscribe(Connection& conn);

  const std::string path_;
  const std::string password_;
  const ManagementOptions options_;
  std::mutex subscribers_mu_;
  std::vector<Connection*> subscribers_;  // authenticated; guarded by subscribers_mu_
  Tunnel tunnel_;                         // after what its sink uses
  Flood flood_;
  int listener_ = -1;
  RateLimit accept_records_;            // the acceptor's own
  std::uint64_t unlogged_accepts_ = 0;  // the acceptor's own
  bool bound_ = false;                  // the socket file is ours
  int record_fd_ = -1;
  std::mutex record_mu_;
  std::atomic<bool> stopping_{false};
  std::mutex conns_mu_;
  std::list<std::unique_ptr<Connection>> conns_;  // guarded by conns_mu_
  std::thread acceptor_;
};

}  // namespace qirna::devhelper
