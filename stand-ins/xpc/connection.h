// XPC connections over SOCK_SEQPACKET sockets in the directory of service
// sockets (service_dir.h).
//
// A client connection reaches the service's listener; a listener hands each
// new peer to its event handler as a connection event. Handlers run on the
// connection's target queue. Every connection ends with exactly one error
// event to its handler: ConnectionInvalid (no listener, refused listener,
// cancelled, or a listener's peer gone or cut off) or ConnectionInterrupted
// (the service closed a client connection, or was cut off). A reply handler
// runs exactly once, with the reply or with an error event.
//
// Replies carry no id: a non-request packet ("reply" false) answers the
// oldest request still waiting, so a peer answers requests in order.
//
// A listener serves many local peers, some of them hostile, and none may
// hold up another. A listener and all its peers share one epoll thread;
// sends never block: what the peer's socket cannot take waits in that
// connection's own queue, and a peer that lets more than
// kMaxOutgoingMessages wait is cut off. Reading takes one packet per ready
// peer in turn and pauses a connection while kMaxHandlerBacklog of its
// messages wait for their handlers, so a flood from one peer neither starves
// the others nor grows the shared queue. A packet is decoded without the
// connection's lock, which its handlers need. A peer that shuts its
// writing side still gets the answers to what it sent, then its
// connection ends. At most kMaxPeers peers are served at once; newer ones
// are accepted and closed at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stand-ins/xpc/dictionary.h"
#include "stand-ins/xpc/event.h"
#include "stand-ins/xpc/loop.h"
#include "stand-ins/xpc/queue.h"
#include "stand-ins/xpc/service_dir.h"
#include "stand-ins/xpc/wire.h"

namespace qirna::xpc {

using Handler = std::function<void(const Event&)>;

// Flags of CreateMachService.
inline constexpr std::uint64_t kConnectionListener = 1;
// Accept the service only when its listener runs as user 0.
inline constexpr std::uint64_t kConnectionPrivileged = 2;

// Peers one listener serves at once. A helper has one client per desktop
// session; 256 leaves room for many while a listener, one socket and a few
// hundred bytes per peer, stays far below the usual limit of 1024
// descriptors per process.
inline constexpr std::size_t kMaxPeers = 256;
// Messages that may wait for a connection whose socket buffer is full (the
// kernel's buffer takes a few hundred small messages first). The start
// exchange has one answer outstanding; only a peer that does not read comes
// near 32, and it is cut off at the 33rd.
inline constexpr std::size_t kMaxOutgoingMessages = 32;
// Messages of one connection handed to the queue and not yet handled;
// reading from it pauses at this number, so one peer's flood puts at most
// this many messages ahead of another's in the shared queue.
inline constexpr std::size_t kMaxHandlerBacklog = 8;

class Connection final : public std::enable_shared_from_this<Connection>, private Loop::Source {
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
  // Never blocks: what the socket cannot take now waits in the connection's
  // queue (see kMaxOutgoingMessages).
  void SendMessage(const Dictionary& message);
  // `reply` runs on `reply_queue`, or on the target queue when that is null.
  void SendMessageWithReply(const Dictionary& message, std::shared_ptr<Queue> reply_queue,
                            Handler reply);
  // Ends the connection: the handler gets ConnectionInvalid (unless it has
  // ended already), waiting reply handlers too, and nothing more follows.
  void Cancel();

  // Takes `packet` as though it had just been read whole from the socket:
  // the path every received packet takes, on a client and on a listener's
  // peer alike. For fuzzing what each role makes of arbitrary packets.
  void ReceiveForTesting(std::string_view packet);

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
  // Holds mu_; once it is released, drops the reply queues that answered
  // requests were holding. The last reference to a queue joins its thread,
  // which may be waiting for mu_ in a handler's HandledOne: never under
  // the lock.
  class Lock {
   public:
    explicit Lock(const Connection& c) : c_(c), lock_(c.mu_) {}
    ~Lock() {
      auto released = std::move(c_.released_);
      c_.released_.clear();
      lock_.unlock();
    }

   private:
    const Connection& c_;
    std::unique_lock<std::mutex> lock_;
  };
  struct Outgoing {
    std::string packet;
    std::uint64_t pending_id = 0;  // 0: no reply awaited
  };

  Connection(Role role, std::string name, std::shared_ptr<Queue> target, std::uint64_t flags,
             int fd);

  // On the loop's thread.
  void Ready(std::uint32_t events) override;
  void AcceptLocked();
  std::optional<std::string_view> ReadLocked();
  void PeerDoneLocked(short revents);
  void EndIfAnsweredLocked();
  void DeliverLocked(std::optional<wire::Packet> packet);

  bool OpenLocked();
  void Send(std::optional<std::string> packet, std::optional<Pending> pending);
  void FlushLocked();
  std::uint32_t WantedLocked() const;
  void ArmLocked();
  void ReceivedLocked(Dictionary body, bool wants_reply);
  void DroppedLocked();
  void HandledOne();
  void EndLocked(ErrorKind kind);
  void CloseLocked();
  void Post(Event event, bool counted = false);
  void PostTo(const Pending& pending, Event event, bool counted = false);
  ErrorKind ClosedKind() const;
  Pending MakePending(std::shared_ptr<Queue> queue, Handler handler);

  const Role role_;
  const std::string name_;
  const std::shared_ptr<Queue> target_;
  const std::uint64_t flags_;
  pid_t peer_pid_ = 0;
  // A listener's, shared with its peers: the loop that serves them all and
  // the number of peers whose sockets are open.
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<std::atomic<std::size_t>> peers_;

  // Guards what follows and every use of the socket; nothing done under it
  // blocks.
  mutable std::mutex mu_;
  Handler handler_;
  int fd_ = -1;
  std::uint64_t token_ = 0;  // in loop_ while watched
  // A listener's socket path and the lock it holds on its name.
  std::string socket_path_;
  std::optional<service_dir::Lock> name_lock_;
  bool resumed_ = false;
  // A listener's peer that has shut its writing side: nothing more is
  // read, and the connection ends once what it sent is answered.
  bool read_closed_ = false;
  bool cancelled_ = false;
  std::optional<ErrorKind> ended_;
  std::uint64_t next_id_ = 1;
  std::deque<Pending> pending_;
  // Reply queues of requests that are done with, dropped by Lock.
  mutable std::vector<std::shared_ptr<Queue>> released_;
  std::deque<Outgoing> out_;
  std::size_t handling_ = 0;  // messages posted and not yet handled
};

}  // namespace qirna::xpc
