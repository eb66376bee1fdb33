// A JSON-RPC 1.0 client over one connected stream socket: requests numbered
// from 0 in the order they are written, a reader thread that hands each reply
// to the call waiting for it (a caller that looks for its own reply reads in
// its stead meanwhile), and no time limits. Once the connection is
// given up every waiting call fails and later calls fail at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "client/vpnctk/rpc/completion.h"
#include "common/base/error.h"

namespace qirna::rpc {
class ReplyReader;
struct JSONValue;
struct Reply;
}  // namespace qirna::rpc

namespace qirna::rpc::jsonrpc {

// Appends the JSON text of the caller's argument record; fails when the
// record cannot be encoded.
struct ParamsEncoder {
  Result<void> (*encode)(std::string& out, const void* args) = nullptr;
  const void* args = nullptr;
};

// Decodes a successful reply's "result" into the caller's result record,
// straight from the decoded reply, on whichever thread read it (the reader
// thread or a caller). The error text is the decoder's message.
struct ResultDecoder {
  Result<void> (*decode)(const JSONValue& result, void* record) = nullptr;
  void* record = nullptr;
};

// Later calls fail with this once the connection has been given up.
inline constexpr std::string_view kShutdownMessage = "connection is shut down";

class Client final {
 public:
  // Takes ownership of the connected socket `fd` and starts the reader.
  explicit Client(int fd);
  // Shuts the socket down, joins the reader and closes the socket. Calls
  // still waiting then fail; none may start afterwards.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Takes the next request number, writes {"method":<method>,"params":
  // [<params>],"id":<n>} and a line feed in one write, and waits for the
  // reply. A request that cannot be encoded or written has still used its
  // number; after a failed write every later request fails with the same
  // error, unwritten.
  Result<void> Call(std::string_view method, ParamsEncoder params, ResultDecoder result);

  // Shuts the connection down without waiting: waiting calls fail with
  // "connection is shut down". The destructor does this first.
  void BeginClose();

  // True once the connection is being closed: failures after it are expected.
  bool Closing() const { return closing_.load(std::memory_order_acquire); }

 private:
  struct Pending {
    ResultDecoder result;
    std::optional<qirna::Error> error;  // written before the notice
    Completion done;
  };

  // Milliseconds of silence in the middle of a reply after which the reader
  // thread checks the bytes that came.
  static constexpr int kCheckAfterPause = 1;

  // How a caller waits for its reply: it looks once whether the reply is
  // there, reading the socket itself when nobody else is, and otherwise
  // sleeps until the reader thread hands the reply over. A peer on the same
  // machine often answers while the caller is still in the system call that
  // sent the request; the look then spares the wake-up of two threads.
  // Looking longer, spinning, cost more than it saved (measured: see the
  // README).
  void wait(Pending& call);
  void wakeReader();
  void readLoop();
  // Handles every reply the socket has now, checking the bytes of one whose
  // end has not come when `check`; false once reading is over. Needs
  // read_mu_.
  bool drainLocked(bool check);
  // Hands one reply to its call; a result that does not decode gives the
  // connection up. Needs read_mu_.
  void dispatchLocked(Reply& reply);
  // Ends reading for good and gives the connection up. Needs read_mu_.
  void endReadingLocked(const qirna::Error& error);
  void giveUp(const qirna::Error& error);

  const int fd_;
  // Readable when a caller ended reading or left bytes to check: wakes the
  // reader thread.
  const int wake_fd_;
  std::atomic<bool> closing_{false};

  // Lock order: read_mu_, send_mu_, table_mu_.
  // Whoever holds read_mu_ reads the socket: the reader thread, or a caller
  // that looks for its reply.
  std::mutex read_mu_;
  bool reading_over_ = false;  // guarded by read_mu_
  // Callers between the end of their write and the end of their look for
  // the reply; the destructor waits for them.
  std::atomic<int> lookers_{0};

  std::mutex send_mu_;
  std::optional<qirna::Error> write_error_;  // after a failed write; guarded by send_mu_
  std::string request_;                      // reused request buffer; guarded by send_mu_

  std::mutex table_mu_;
  std::uint64_t seq_ = 0;                                // guarded by table_mu_
  bool shutdown_ = false;                                // guarded by table_mu_
  std::unordered_map<std::uint64_t, Pending*> pending_;  // guarded by table_mu_

  std::unique_ptr<ReplyReader> reader_;  // guarded by read_mu_
  std::jthread reader_thread_;           // last: starts once everything above exists
};

}  // namespace qirna::rpc::jsonrpc
