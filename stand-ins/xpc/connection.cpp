// Client connections, listeners and a listener's peer connections on an
// epoll loop, handlers posted to the target queue.
#include "stand-ins/xpc/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "stand-ins/xpc/endpoint.h"
#include "stand-ins/xpc/wire.h"

namespace qirna::xpc {
namespace {

// New peers taken per turn of the listener, so that a burst of connections
// does not hold up the peers already served.
constexpr int kAcceptsPerTurn = 16;
// Out of descriptors or memory: the listener tries again after this.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::shared_ptr<Connection> Connection::CreateMachService(std::string name,
                                                          std::shared_ptr<Queue> target,
                                                          std::uint64_t flags) {
  Role role = (flags & kConnectionListener) ? Role::Listener : Role::Client;
  if (!target) target = std::make_shared<Queue>(name + ".default");
  return std::shared_ptr<Connection>(
      new Connection(role, std::move(name), std::move(target), flags, -1));
}

Connection::Connection(Role role, std::string name, std::shared_ptr<Queue> target,
                       std::uint64_t flags, int fd)
    : role_(role), name_(std::move(name)), target_(std::move(target)), flags_(flags), fd_(fd) {
  if (role_ == Role::Peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer_pid_ = cred.pid;
  }
}

Connection::~Connection() {
  // While the loop watches a connection it holds a reference, so only a
  // socket that was never watched (a peer never resumed) is left here.
  CloseLocked();
}

void Connection::SetEventHandler(Handler handler) {
  Lock lock(*this);
  handler_ = std::move(handler);
}

void Connection::Resume() {
  Lock lock(*this);
  if (resumed_ || cancelled_) return;
  resumed_ = true;
  if (!OpenLocked()) {
    EndLocked(ErrorKind::ConnectionInvalid);
    return;
  }
  token_ = loop_->Add(fd_, std::shared_ptr<Loop::Source>(shared_from_this(), this), 0);
  if (token_ == 0) {
    EndLocked(ErrorKind::ConnectionInvalid);
    return;
  }
  FlushLocked();
  ArmLocked();
}

// The socket and the loop of a connection being resumed.
bool Connection::OpenLocked() {
  switch (role_) {
    case Role::Client: {
      auto fd = endpoint::Connect(name_);
      if (!fd) return false;
      if (flags_ & kConnectionPrivileged) {
        // Fails closed: a listener whose credentials cannot be read is
        // refused like one that is not root.
        auto uid = endpoint::PeerUid(*fd);
        if (!uid || *uid != 0) {
          ::close(*fd);
          return false;
        }
      }
      fd_ = *fd;
      loop_ = Loop::Create();
      break;
    }
    case Role::Listener: {
      auto listening = endpoint::Listen(name_);
      if (!listening) return false;
      fd_ = listening->fd;
      socket_path_ = std::move(listening->path);
      name_lock_ = std::move(listening->lock);
      loop_ = Loop::Create();
      peers_ = std::make_shared<std::atomic<std::size_t>>(0);
      break;
    }
    case Role::Peer:
      break;  // socket and loop come from the listener
  }
  return loop_ && SetNonBlocking(fd_);
}

void Connection::Ready(std::uint32_t events) {
  std::optional<std::string_view> packet;
  {
    Lock lock(*this);
    if (fd_ < 0) return;  // closed after the report
    if (role_ == Role::Listener) {
      AcceptLocked();
      return;
    }
    if (!out_.empty()) {
      FlushLocked();
      EndIfAnsweredLocked();
    }
    // Only one packet per turn: the loop goes round the other ready peers
    // before this one is read again.
    if (fd_ >= 0 && handling_ < kMaxHandlerBacklog && !read_closed_ &&
        (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      packet = ReadLocked();
    }
    if (!packet) {
      ArmLocked();
      return;
    }
  }
  // Decoded without the lock, which this connection's handlers take on the
  // queue that all peers share. The source stays disarmed meanwhile, so
  // nothing else reads this connection.
  auto decoded = wire::Decode(*packet);
  Lock lock(*this);
  DeliverLocked(std::move(decoded));
  ArmLocked();
}

void Connection::AcceptLocked() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Retried later rather than reported again at once: the waiting
        // connection keeps the socket readable.
        loop_->RetryAfter(token_, kAcceptBackoff);
        return;
      }
      break;  // nothing more waiting
    }
    if (peers_->load() >= kMaxPeers) {
      ::close(fd);  // refused: the peer sees its connection end at once
      continue;
    }
    ++*peers_;
    auto peer = std::shared_ptr<Connection>(new Connection(Role::Peer, name_, target_, 0, fd));
    peer->loop_ = loop_;
    peer->peers_ = peers_;
    Post(Event(std::move(peer)));
  }
  ArmLocked();
}

// The bytes of the packet read, valid until this thread reads again; none
// when there was no packet to decode (nothing waiting, a packet dropped, or
// the connection's end).
std::optional<std::string_view> Connection::ReadLocked() {
  // Reads happen only on loop threads; one buffer for each.
  thread_local std::vector<char> buffer(wire::kMaxPacketSize);
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN) EndLocked(ClosedKind());
    return std::nullopt;
  }
  if (n == 0) {
    // Zero bytes is either the end of the stream or an empty packet. (An
    // empty packet read after the peer has shut its writing side counts as
    // the end.)
    pollfd hangup{fd_, POLLRDHUP, 0};
    if (::poll(&hangup, 1, 0) != 0 && (hangup.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
      PeerDoneLocked(hangup.revents);
      return std::nullopt;
    }
    DroppedLocked();
    return std::nullopt;
  }
  if (msg.msg_flags & MSG_TRUNC) {
    DroppedLocked();
    return std::nullopt;
  }
  return std::string_view(buffer.data(), static_cast<std::size_t>(n));
}

// The peer sends no more. A service cannot answer a client after that, and
// a peer that has gone entirely cannot read: the connection ends. A
// listener's peer that has only shut its writing side is answered first.
void Connection::PeerDoneLocked(short revents) {
  if (role_ != Role::Peer || (revents & (POLLHUP | POLLERR))) {
    EndLocked(ClosedKind());
    return;
  }
  read_closed_ = true;
  EndIfAnsweredLocked();
}

// A peer that has shut its writing side: once its messages are handled and
// the answers sent, nothing more can happen on the connection.
void Connection::EndIfAnsweredLocked() {
  if (read_closed_ && handling_ == 0 && out_.empty()) EndLocked(ClosedKind());
}

// One whole packet as it came, whatever the role: a message, or dropped.
void Connection::DeliverLocked(std::optional<wire::Packet> packet) {
  if (!packet) {
    DroppedLocked();
    return;
  }
  ReceivedLocked(std::move(packet->body), packet->reply);
}

void Connection::ReceiveForTesting(std::string_view packet) {
  auto decoded = wire::Decode(packet);
  Lock lock(*this);
  DeliverLocked(std::move(decoded));
}

void Connection::SendMessage(const Dictionary& message) {
  if (role_ == Role::Listener) return;
  Send(wire::Encode(false, message), std::nullopt);
}

void Connection::SendMessageWithReply(const Dictionary& message, std::shared_ptr<Queue> reply_queue,
                                      Handler reply) {
  if (!reply_queue) reply_queue = target_;
  Pending pending;
  {
    Lock lock(*this);
    pending = MakePending(std::move(reply_queue), std::move(reply));
  }
  if (role_ == Role::Listener) {
    PostTo(pending, Event(ErrorKind::ConnectionInvalid));
    return;
  }
  Send(wire::Encode(true, message), std::move(pending));
}

Connection::Pending Connection::MakePending(std::shared_ptr<Queue> queue, Handler handler) {
  return Pending{next_id_++, std::move(queue), std::move(handler)};
}

void Connection::Send(std::optional<std::string> packet, std::optional<Pending> pending) {
  Lock lock(*this);
  if (!packet) {
    // Too large for one packet: nothing is sent.
    if (pending) {
      PostTo(*pending, Event(ErrorKind::MessageInvalid));
    } else if (!ended_) {
      Post(Event(ErrorKind::MessageInvalid));
    }
    return;
  }
  if (ended_) {
    if (pending) PostTo(*pending, Event(*ended_));
    return;
  }
  Outgoing out{std::move(*packet), 0};
  if (pending) {
    // Registered before the packet leaves, so that the answer finds it.
    out.pending_id = pending->id;
    pending_.push_back(std::move(*pending));
  }
  out_.push_back(std::move(out));
  if (!resumed_) return;
  FlushLocked();
  ArmLocked();
}

// Sends what the socket takes now, without waiting. A connection that lets
// more than kMaxOutgoingMessages wait is cut off.
void Connection::FlushLocked() {
  while (fd_ >= 0 && !out_.empty()) {
    const Outgoing& out = out_.front();
    const ssize_t n =
        ::send(fd_, out.packet.data(), out.packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n != static_cast<ssize_t>(out.packet.size()) && out.pending_id != 0) {
      // Only this message is lost; the reader notices a peer that is gone.
      const ErrorKind kind = (n < 0 && (errno == EMSGSIZE || errno == ENOBUFS))
                                 ? ErrorKind::MessageInvalid
                                 : ClosedKind();
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Pending& p) { return p.id == out.pending_id; });
      if (it != pending_.end()) {
        PostTo(*it, Event(kind));
        released_.push_back(std::move(it->queue));
        pending_.erase(it);
      }
    }
    out_.pop_front();
  }
  if (fd_ >= 0 && out_.size() > kMaxOutgoingMessages) EndLocked(ClosedKind());
}

// What the loop should report next: input unless the handlers are behind,
// output while messages wait. A listener waits for new peers.
std::uint32_t Connection::WantedLocked() const {
  if (role_ == Role::Listener) return EPOLLIN;
  std::uint32_t events = 0;
  if (handling_ < kMaxHandlerBacklog && !read_closed_) events |= EPOLLIN | EPOLLRDHUP;
  if (!out_.empty()) events |= EPOLLOUT;
  return events;
}

// With nothing wanted the source stays disarmed: not even a hang-up is
// reported until the handlers catch up, and then reading finds it.
void Connection::ArmLocked() {
  if (fd_ < 0 || token_ == 0) return;
  if (const std::uint32_t events = WantedLocked()) loop_->Arm(token_, events);
}

void Connection::ReceivedLocked(Dictionary body, bool wants_reply) {
  if (ended_) return;
  body.remote_ = weak_from_this();
  if (!wants_reply && !pending_.empty()) {
    Pending pending = std::move(pending_.front());
    pending_.pop_front();
    PostTo(pending, Event(std::move(body)), true);
    released_.push_back(std::move(pending.queue));
    return;
  }
  body.wants_reply_ = wants_reply;
  Post(Event(std::move(body)), true);
}

// A packet that is no message: when a request waits, it was that request's
// (broken) answer; otherwise the handler hears of it.
void Connection::DroppedLocked() {
  if (ended_) return;
  if (!pending_.empty()) {
    Pending pending = std::move(pending_.front());
    pending_.pop_front();
    PostTo(pending, Event(ErrorKind::MessageInvalid), true);
    released_.push_back(std::move(pending.queue));
    return;
  }
  Post(Event(ErrorKind::MessageInvalid), true);
}

// A message read from the socket has been handled: reading goes on when it
// had paused for the handlers.
void Connection::HandledOne() {
  Lock lock(*this);
  const bool paused = handling_ >= kMaxHandlerBacklog;
  --handling_;
  if (read_closed_) {
    EndIfAnsweredLocked();
  } else if (paused) {
    ArmLocked();
  }
}

void Connection::Cancel() {
  Lock lock(*this);
  if (cancelled_) return;
  cancelled_ = true;
  // The peer sees the end at once.
  EndLocked(ErrorKind::ConnectionInvalid);
}

void Connection::EndLocked(ErrorKind kind) {
  if (!ended_) {
    ended_ = kind;
    for (auto& pending : pending_) {
      PostTo(pending, Event(kind));
      released_.push_back(std::move(pending.queue));
    }
    pending_.clear();
    out_.clear();
    Post(Event(kind));
  }
  CloseLocked();
}

// Frees the socket (a listener's name, a peer's place among the listener's
// peers) as soon as the connection ends.
void Connection::CloseLocked() {
  if (token_ != 0) {
    loop_->Remove(token_);
    token_ = 0;
  }
  if (fd_ < 0) return;
  // While the listener still holds its name's lock, the socket at the path
  // is its own.
  if (role_ == Role::Listener) ::unlink(socket_path_.c_str());
  ::close(fd_);
  fd_ = -1;
  name_lock_.reset();
  if (role_ == Role::Peer && peers_) --*peers_;
}

ErrorKind Connection::ClosedKind() const {
  // A listener's peer cannot come back, a service can be reached again.
  return role_ == Role::Client ? ErrorKind::ConnectionInterrupted : ErrorKind::ConnectionInvalid;
}

// A counted event is a message read from the socket: it holds a place in
// the connection's handler backlog until it has run.
void Connection::Post(Event event, bool counted) {
  if (counted) ++handling_;
  target_->Async([self = shared_from_this(), event = std::move(event), counted] {
    Handler handler;
    {
      std::lock_guard lock(self->mu_);
      handler = self->handler_;
    }
    if (handler) handler(event);
    if (counted) self->HandledOne();
  });
}

void Connection::PostTo(const Pending& pending, Event event, bool counted) {
  if (counted) ++handling_;
  std::shared_ptr<Connection> self;
  if (counted) self = shared_from_this();
  pending.queue->Async([handler = pending.handler, event = std::move(event), self] {
    handler(event);
    if (self) self->HandledOne();
  });
}

std::string Connection::Description() const {
  switch (role_) {
    case Role::Client:
      return fmt::format("<connection: {{ name = {}, role = client }}>",
                         QuoteForDescription(name_));
    case Role::Listener:
      return fmt::format("<connection: {{ name = {}, role = listener }}>",
                         QuoteForDescription(name_));
    case Role::Peer:
      return fmt::format("<connection: {{ name = {}, role = peer, pid = {} }}>",
                         QuoteForDescription(name_), peer_pid_);
  }
  return "<connection>";
}

}  // namespace qirna::xpc
