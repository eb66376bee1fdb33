// Client connections, listeners and a listener's peer connections: one I/O
// thread each, handlers posted to the target queue.
#include "stand-ins/xpc/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "stand-ins/xpc/endpoint.h"
#include "stand-ins/xpc/wire.h"

namespace qirna::xpc {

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
  // The I/O thread holds a reference while it runs: when this runs on
  // another thread, the I/O thread is past its last use of the object.
  if (io_.joinable()) {
    if (io_.get_id() == std::this_thread::get_id()) {
      io_.detach();
    } else {
      io_.join();
    }
  }
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Connection::SetEventHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void Connection::Resume() {
  std::lock_guard send_lock(send_mu_);
  std::vector<Outgoing> outbox;
  {
    std::lock_guard lock(mu_);
    if (resumed_ || cancelled_) return;
    resumed_ = true;
    switch (role_) {
      case Role::Client: {
        auto fd = endpoint::Connect(name_);
        if (!fd) {
          EndLocked(ErrorKind::ConnectionInvalid);
          return;
        }
        if (flags_ & kConnectionPrivileged) {
          // Fails closed: a listener whose credentials cannot be read is
          // refused like one that is not root.
          auto uid = endpoint::PeerUid(*fd);
          if (!uid || *uid != 0) {
            ::close(*fd);
            EndLocked(ErrorKind::ConnectionInvalid);
            return;
          }
        }
        fd_ = *fd;
        break;
      }
      case Role::Listener: {
        auto fd = endpoint::Listen(name_);
        if (!fd) {
          EndLocked(ErrorKind::ConnectionInvalid);
          return;
        }
        fd_ = *fd;
        break;
      }
      case Role::Peer:
        break;
    }
    if (!StartIo()) {
      EndLocked(ErrorKind::ConnectionInvalid);
      return;
    }
    outbox.swap(outbox_);
  }
  for (auto& out : outbox) SendHoldingSendLock(std::move(out.packet), std::move(out.pending));
}

bool Connection::StartIo() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Without its wake-up descriptor the thread could not be cancelled.
  if (wake_fd_ < 0) return false;
  io_ = std::thread([self = shared_from_this()] {
    if (self->role_ == Role::Listener) {
      self->AcceptLoop();
    } else {
      self->ReadLoop();
    }
    self->CloseSocket();
  });
  return true;
}

// Frees the socket (and a listener's name) as soon as the I/O thread ends.
void Connection::CloseSocket() {
  std::lock_guard send_lock(send_mu_);
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::ReadLoop() {
  std::vector<char> buffer(wire::kMaxPacketSize);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      End(ClosedKind());
      return;
    }
    if (fds[1].revents != 0) return;  // cancelled
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      End(ClosedKind());
      return;
    }
    if (n == 0) {
      // Zero bytes is either the end of the stream or an empty packet.
      pollfd hangup{fd_, POLLRDHUP, 0};
      if (::poll(&hangup, 1, 0) != 0 && (hangup.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
        End(ClosedKind());
        return;
      }
      Dropped();
      continue;
    }
    if (msg.msg_flags & MSG_TRUNC) {
      Dropped();
      continue;
    }
    auto packet = wire::Decode(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!packet) {
      Dropped();
      continue;
    }
    Received(std::move(packet->body), packet->reply);
  }
}

void Connection::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      End(ErrorKind::ConnectionInvalid);
      return;
    }
    if (fds[1].revents != 0) return;  // cancelled
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: back off instead of spinning on a readable
        // socket, still listening for Cancel.
        ::poll(&fds[1], 1, 100);
      }
      continue;
    }
    auto peer = std::shared_ptr<Connection>(new Connection(Role::Peer, name_, target_, 0, fd));
    std::lock_guard lock(mu_);
    if (ended_) return;
    Post(Event(std::move(peer)));
  }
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
    std::lock_guard lock(mu_);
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
  if (!packet) {
    // Too large for one packet: nothing is sent.
    if (pending) {
      PostTo(*pending, Event(ErrorKind::MessageInvalid));
    } else {
      std::lock_guard lock(mu_);
      if (!ended_) Post(Event(ErrorKind::MessageInvalid));
    }
    return;
  }
  std::lock_guard send_lock(send_mu_);
  SendHoldingSendLock(std::move(*packet), std::move(pending));
}

void Connection::SendHoldingSendLock(std::string packet, std::optional<Pending> pending) {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (ended_) {
      if (pending) PostTo(*pending, Event(*ended_));
      return;
    }
    if (!resumed_) {
      outbox_.push_back(Outgoing{std::move(packet), std::move(pending)});
      return;
    }
    // Registered before the packet leaves, so that the answer finds it.
    if (pending) pending_.push_back(*pending);
    fd = fd_;
  }
  ssize_t n;
  do {
    n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(packet.size()) || !pending) return;
  ErrorKind kind =
      (n < 0 && (errno == EMSGSIZE || errno == ENOBUFS)) ? ErrorKind::MessageInvalid : ClosedKind();
  std::lock_guard lock(mu_);
  // The reader may have failed it already, when the peer is gone.
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.id == pending->id; });
  if (it == pending_.end()) return;
  pending_.erase(it);
  PostTo(*pending, Event(kind));
}

void Connection::Received(Dictionary body, bool wants_reply) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  body.remote_ = weak_from_this();
  if (!wants_reply && !pending_.empty()) {
    Pending pending = std::move(pending_.front());
    pending_.pop_front();
    PostTo(pending, Event(std::move(body)));
    return;
  }
  body.wants_reply_ = wants_reply;
  Post(Event(std::move(body)));
}

// A packet that is no message: when a request waits, it was that request's
// (broken) answer; otherwise the handler hears of it.
void Connection::Dropped() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  if (!pending_.empty()) {
    Pending pending = std::move(pending_.front());
    pending_.pop_front();
    PostTo(pending, Event(ErrorKind::MessageInvalid));
    return;
  }
  Post(Event(ErrorKind::MessageInvalid));
}

void Connection::Cancel() {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  if (!ended_) EndLocked(ErrorKind::ConnectionInvalid);
  // The peer sees the end at once; the I/O thread wakes and closes.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void Connection::End(ErrorKind kind) {
  std::lock_guard lock(mu_);
  EndLocked(kind);
}

void Connection::EndLocked(ErrorKind kind) {
  if (ended_) return;
  ended_ = kind;
  for (const auto& pending : pending_) PostTo(pending, Event(kind));
  pending_.clear();
  for (const auto& out : outbox_) {
    if (out.pending) PostTo(*out.pending, Event(kind));
  }
  outbox_.clear();
  Post(Event(kind));
}

ErrorKind Connection::ClosedKind() const {
  // A listener's peer cannot come back, a service can be reached again.
  return role_ == Role::Client ? ErrorKind::ConnectionInterrupted : ErrorKind::ConnectionInvalid;
}

void Connection::Post(Event event) {
  target_->Async([self = shared_from_this(), event = std::move(event)] {
    Handler handler;
    {
      std::lock_guard lock(self->mu_);
      handler = self->handler_;
    }
    if (handler) handler(event);
  });
}

void Connection::PostTo(const Pending& pending, Event event) {
  pending.queue->Async([handler = pending.handler, event = std::move(event)] { handler(event); });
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
