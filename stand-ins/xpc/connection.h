// XPC connections over abstract SOCK_SEQPACKET sockets.
//
// A client connection reaches the service's listener; a listener hands each
// new peer to its event handler as a connection event. Handlers run on the
// connection's target queue. Every connection ends with exactly one error
// event to its handler: ConnectionInvalid (no listener, refused listener,
// cancelled, or a listener's peer gone) or ConnectionInterrupted (the
// service closed a client connection). A reply handler runs exactly once,
// with the reply or with an error event.
//
// Replies carry no id: a non-request packet ("reply" false) answers the
// oldest request still waiting, so a peer answers requests in order.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stand-ins/xpc/dictionary.h"
#include "stand-ins/xpc/event.h"
#include "stand-ins/xpc/queue.h"

namespace qirna::xpc {

using Handler = std::function<void(const Event&)>;

// Flags of CreateMachService.
inline constexpr std::uint64_t kConnectionListener = 1;
// Accept the service only when its listener runs as user 0.
inline constexpr std::uint64_t kConnectionPrivileged = 2;

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  // A client connection to the service `name`, or with kConnectionListener
  // the service's listener. Nothing happens on the socket before Resume.
  // Without a target queue the connection makes one of its own.
  static std::shared_ptr<Connection> CreateMachService(std::string name,
                                                       std::shared_ptr<Queue> target,
                                                       std::uint64_t flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void SetEventHandler(Handler handler);
  // Connects (client), binds and listens (listener) or starts reading (a
  // listener's peer); messages sent before are sent now. A failure shows as
  // the ConnectionInvalid event. A resumed connection stays alive, even
  // without references, until it ends or is cancelled.
  void Resume();
  void SendMessage(const Dictionary& message);
  // `reply` runs on `reply_queue`, or on the target queue when that is null.
  void SendMessageWithReply(const Dictionary& message, std::shared_ptr<Queue> reply_queue,
                            Handler reply);
  // Ends the connection: the handler gets ConnectionInvalid (unless it has
  // ended already), waiting reply handlers too, and nothing more follows.
  void Cancel();

  const std::string& Name() const { return name_; }
  // <connection: { name = "com.example", role = client }>; a listener's peer
  // also shows the peer's process id.
  std::string Description() const;

 private:
  enum class Role { Client, Listener, Peer };
  struct Pending {
    std::uint64_t id = 0;
    std::shared_ptr<Queue> queue;
    Handler handler;
  };
  struct Outgoing {
    std::string packet;
    std::optional<Pending> pending;
  };

  Connection(Role role, std::string name, std::shared_ptr<Queue> target, std::uint64_t flags,
             int fd);

  bool StartIo();
  void ReadLoop();
  void AcceptLoop();
  void CloseSocket();
  void Send(std::optional<std::string> packet, std::optional<Pending> pending);
  void SendHoldingSendLock(std::string packet, std::optional<Pending> pending);
  void Received(Dictionary body, bool wants_reply);
  void Dropped();
  void End(ErrorKind kind);
  void EndLocked(ErrorKind kind);
  void Post(Event event);
  static void PostTo(const Pending& pending, Event event);
  ErrorKind ClosedKind() const;
  Pending MakePending(std::shared_ptr<Queue> queue, Handler handler);

  const Role role_;
  const std::string name_;
  const std::shared_ptr<Queue> target_;
  const std::uint64_t flags_;
  pid_t peer_pid_ = 0;

  // Lock order: send_mu_, then mu_. The reader takes only mu_ while the
  // connection runs, so a send blocked on a full peer never stalls it.
  std::mutex send_mu_;
  mutable std::mutex mu_;
  Handler handler_;
  int fd_ = -1;  // changed only with both locks held
  int wake_fd_ = -1;
  bool resumed_ = false;
  bool cancelled_ = false;
  std::optional<ErrorKind> ended_;
  std::uint64_t next_id_ = 1;
  std::deque<Pending> pending_;
  std::vector<Outgoing> outbox_;
  std::thread io_;
};

}  // namespace qirna::xpc
