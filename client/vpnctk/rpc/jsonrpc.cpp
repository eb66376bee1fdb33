// The JSON-RPC 1.0 client: numbering, the table of waiting calls, the reader
// thread and giving the connection up.
#include "client/vpnctk/rpc/jsonrpc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "client/vpnctk/rpc/conn.h"
#include "client/vpnctk/rpc/encode.h"
#include "client/vpnctk/rpc/reply.h"

namespace qirna::rpc::jsonrpc {

Client::Client(int fd)
    : fd_(fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      reader_(std::make_unique<ReplyReader>(fd)),
      reader_thread_([this] { readLoop(); }) {}

Client::~Client() {
  BeginClose();
  if (reader_thread_.joinable()) reader_thread_.join();
  // A caller still looking for its reply is about to sleep or return.
  while (lookers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Client::BeginClose() {
  closing_.store(true, std::memory_order_release);
  ::shutdown(fd_, SHUT_RDWR);
}

Result<void> Client::Call(std::string_view method, ParamsEncoder params, ResultDecoder result) {
  Pending call;
  call.result = result;
  {
    std::lock_guard send(send_mu_);
    std::uint64_t id;
    {
      std::lock_guard table(table_mu_);
      if (shutdown_) return Fail(std::string(kShutdownMessage));
      // A request that fails to be written has still used its number.
      id = seq_++;
      pending_.emplace(id, &call);
    }
    Result<void> written;
    if (write_error_) {
      written = Fail(*write_error_);
    } else {
      request_.clear();
      request_ += "{\"method\":";
      AppendString(request_, method);
      request_ += ",\"params\":[";
      written = params.encode(request_, params.args);
      if (written) {
        request_ += "],\"id\":";
        char buf[24];
        request_.append(buf, std::to_chars(buf, buf + sizeof buf, id).ptr);
        request_ += "}\n";
        written = WriteAll(fd_, request_);
        // The connection is not to be trusted with another request.
        if (!written) write_error_ = written.error();
      }
    }
    if (!written) {
      std::lock_guard table(table_mu_);
      // The reader may have taken the call already (a reply for a number the
      // peer guessed): then its notice is on the way.
      if (pending_.erase(id) == 1) return Fail(written.error());
    }
    // Counted under the send lock: the reader thread takes it to give the
    // connection up, so the destructor, which waits for the reader thread,
    // then also waits for this caller to stop looking.
    lookers_.fetch_add(1, std::memory_order_relaxed);
  }
  wait(call);
  if (call.error) return Fail(*call.error);
  return {};
}

void Client::wait(Pending& call) {
  if (!call.done.Done()) {
    std::unique_lock read(read_mu_, std::try_to_lock);
    if (read.owns_lock()) {
      drainLocked(false);
      // Bytes of a reply still arriving: the reader thread checks them if
      // the helper pauses.
      if (reader_->Unchecked()) wakeReader();
    }
  }
  // The caller's last touch of the client: it may be destroyed now.
  lookers_.fetch_sub(1, std::memory_order_release);
  call.done.Wait();
}

void Client::wakeReader() {
  if (wake_fd_ >= 0) (void)!::eventfd_write(wake_fd_, 1);
}

void Client::readLoop() {
  bool check = false;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard read(read_mu_);
      if (!drainLocked(check)) return;
      // The bytes of a reply whose end has not come are checked once the
      // peer pauses: bytes that are not JSON are refused then, the check
      // staying off the path of a reply that comes at once.
      if (reader_->Unchecked()) timeout = kCheckAfterPause;
    }
    // Woken by bytes, the end of the stream, or a caller; a caller may have
    // taken the bytes first.
    pollfd fds[] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    check = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, timeout) == 0;
    if (fds[1].revents & POLLIN) {
      eventfd_t told;
      (void)!::eventfd_read(wake_fd_, &told);
    }
  }
}

bool Client::drainLocked(bool check) {
  while (!reading_over_) {
    auto reply = reader_->TryNext(check);
    if (!reply) {
      // The end of a connection that the destructor shut down is no fault.
      endReadingLocked(Closing() ? Error(std::string(kShutdownMessage)) : reply.error());
    } else if (!*reply) {
      return true;
    } else {
      dispatchLocked(**reply);
    }
  }
  return false;
}

void Client::dispatchLocked(Reply& reply) {
  Pending* call = nullptr;
  {
    std::lock_guard table(table_mu_);
    auto it = pending_.find(reply.Id);
    if (it != pending_.end()) {
      call = it->second;
      pending_.erase(it);
    }
  }
  // A reply nobody waits for is dropped without decoding its result.
  if (call == nullptr) return;
  if (reply.IsError) {
    call->error = Error(std::move(reply.Error));
    call->done.Notify();
    return;
  }
  Result<void> decoded;
  if (call->result.decode != nullptr) {
    decoded = call->result.decode(reply.Result, call->result.record);
  }
  if (!decoded) {
    call->error = Error("reading body " + decoded.error().Message());
    call->done.Notify();
    endReadingLocked(decoded.error());
    return;
  }
  call->done.Notify();
}

void Client::endReadingLocked(const qirna::Error& error) {
  reading_over_ = true;
  giveUp(error);
  // The reader thread, when a caller ended reading, sleeps no longer.
  wakeReader();
}

void Client::giveUp(const qirna::Error& error) {
  // Both locks: no request is half written while the waiting calls fail,
  // and none is added after.
  std::lock_guard send(send_mu_);
  std::lock_guard table(table_mu_);
  shutdown_ = true;
  for (auto& [id, call] : pending_) {
    call->error = error;
    call->done.Notify();
  }
  pending_.clear();
}

}  // namespace qirna::rpc::jsonrpc
