// The JSON-RPC 1.0 client: numbering, the table of waiting calls, the reader
// thread and giving the connection up.
#include "client/vpnctk/rpc/jsonrpc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

#include "client/vpnctk/rpc/conn.h"
#include "client/vpnctk/rpc/encode.h"
#include "client/vpnctk/rpc/reply.h"

namespace qirna::rpc::jsonrpc {

Client::Client(int fd)
    : fd_(fd), reader_(std::make_unique<ReplyReader>(fd)), reader_thread_([this] { readLoop(); }) {}

Client::~Client() {
  BeginClose();
  if (reader_thread_.joinable()) reader_thread_.join();
  ::close(fd_);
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
  }
  wait(call);
  if (call.error) return Fail(*call.error);
  return {};
}

void Client::wait(Pending& call) {
  // A reply on a local socket often comes within tens of microseconds;
  // looking for it that long before sleeping spares the caller the wake-up
  // of a sleeping thread, a round trip's largest cost on some machines.
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  do {
    if (call.done.try_acquire()) return;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  call.done.acquire();
}

void Client::readLoop() {
  for (;;) {
    auto reply = reader_->Next();
    if (!reply) {
      // The end of a connection that the destructor shut down is no fault.
      giveUp(Closing() ? Error(std::string(kShutdownMessage)) : reply.error());
      return;
    }
    Pending* call = nullptr;
    {
      std::lock_guard table(table_mu_);
      auto it = pending_.find(reply->Id);
      if (it != pending_.end()) {
        call = it->second;
        pending_.erase(it);
      }
    }
    // A reply nobody waits for is dropped without decoding its result.
    if (call == nullptr) continue;
    if (reply->IsError) {
      call->error = Error(std::move(reply->Error));
      call->done.release();
      continue;
    }
    Result<void> decoded;
    if (call->result.decode != nullptr) {
      decoded = call->result.decode(reply->Result, call->result.record);
    }
    if (!decoded) {
      call->error = Error("reading body " + decoded.error().Message());
      call->done.release();
      giveUp(decoded.error());
      return;
    }
    call->done.release();
  }
}

void Client::giveUp(const qirna::Error& error) {
  // Both locks: no request is half written while the waiting calls fail,
  // and none is added after.
  std::lock_guard send(send_mu_);
  std::lock_guard table(table_mu_);
  shutdown_ = true;
  for (auto& [id, call] : pending_) {
    call->error = error;
    call->done.release();
  }
  pending_.clear();
}

}  // namespace qirna::rpc::jsonrpc
