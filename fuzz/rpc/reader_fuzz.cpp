// Fuzz target: any bytes as the stream a helper writes, sent in pieces that
// the fuzzer chooses, read by the client's reply reader on a socket pair and
// by the JSON-RPC client with a few calls waiting.
//
// The reader must take the values that the JSON library's parser finds one
// after another in the stream, and fail where it fails, with its message;
// however the stream is cut and whenever it is asked to check. The client
// must end every waiting call once, as the replies among those values say,
// give the connection up on the first reply that is no reply or does not
// decode, or at the end of the stream, and after that fail a new call with
// "connection is shut down" without writing it. No error text that the
// client makes may be long: quoted input is cut to 64 bytes. (A request's
// error text is the helper's own and passed on whole.)
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/vpnctk/rpc/jsonrpc.h"
#include "client/vpnctk/rpc/records.h"
#include "client/vpnctk/rpc/reply.h"
#include "common/base/input_text.h"
#include "common/base/write_all.h"
#include "fuzz/rpc/oracle.h"

namespace {

using namespace qirna::rpc;
using fuzz::Check;
using qirna::Result;

// The longest error text: the fixed words of the longest message (the JSON
// library's, with line and column) and the quoted input.
constexpr std::size_t kMaxMessage = 256 + qirna::kMaxQuotedInput;

void CheckMessage(const std::string& message) {
  Check(!message.empty(), "an empty error text");
  Check(message.size() <= kMaxMessage, "an error text quotes too much of the input");
}

// The calls that wait: one of each result record.
enum Kind : std::uint8_t { kStatus, kPoll, kAuth, kDisconnect };

struct Records {
  StatusResult status;
  PollResult poll;
  AuthResult auth;
  VPNResult vpn;
};

Result<void> Decode(Kind kind, const JSONValue& result, Records& r) {
  switch (kind) {
    case kStatus:
      return FromJSON(result, r.status);
    case kPoll:
      return FromJSON(result, r.poll);
    case kAuth:
      return FromJSON(result, r.auth);
    case kDisconnect:
      return FromJSON(result, r.vpn);
  }
  return {};
}

// A call's end as text: the decoded record, or the error.
std::string Succeeded(Kind kind, const Records& r) {
  switch (kind) {
    case kStatus:
      return "status " + std::to_string(r.status.Status);
    case kPoll: {
      std::string out = "events";
      for (const auto& e : r.poll.Events) {
        out += ' ';
        out +=
            qirna::event::ToJSON(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      return out;
    }
    case kAuth:
      return r.auth.Success ? "success" : "no success";
    case kDisconnect:
      return "status " + std::to_string(r.vpn.Status) + " error " + r.vpn.Error;
  }
  return {};
}

std::string Failed(const std::string& message) {
  return "error: " + message;
}

// What the client must make of the replies: the table of waiting calls,
// kept as the client keeps it, fed with the values the reader took.
class Model {
 public:
  explicit Model(std::vector<Kind> kinds) : kinds_(std::move(kinds)), ends_(kinds_.size()) {}

  void Take(const JSONValue& value) {
    if (over_) return;
    auto reply = ClassifyReply(value);
    if (!reply) return GiveUp(reply.error().Message());
    if (reply->Id >= kinds_.size() || !ends_[reply->Id].empty()) return;  // nobody waits
    std::string& end = ends_[reply->Id];
    if (reply->IsError) {
      end = Failed(reply->Error);
      return;
    }
    Records records;
    const Kind kind = kinds_[reply->Id];
    if (auto decoded = Decode(kind, reply->Result, records); !decoded) {
      CheckMessage(decoded.error().Message());
      end = Failed("reading body " + decoded.error().Message());
      return GiveUp(decoded.error().Message());
    }
    end = Succeeded(kind, records);
  }

  // Reading ended with `message`; nothing if the connection was given up
  // before.
  void GiveUp(const std::string& message) {
    if (over_) return;
    CheckMessage(message);
    over_ = true;
    given_up_ = message;
    for (auto& end : ends_) {
      if (end.empty()) end = Failed(message);
    }
  }

  const std::vector<std::string>& Ends() const { return ends_; }
  const std::string& GivenUpWith() const { return given_up_; }

 private:
  std::vector<Kind> kinds_;
  std::vector<std::string> ends_;  // empty while the call waits
  bool over_ = false;
  std::string given_up_;
};

// A connected socket pair whose writing end holds the whole input, cut into
// as many pieces as it is, without blocking.
struct Pair {
  Pair() {
    int fds[2];
    Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    peer = fds[0];
    client = fds[1];
    const int size = 8 << 20;
    if (::setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
    if (client >= 0) ::close(client);
  }
  void Send(std::string_view bytes) const {
    Check(qirna::WriteAll(peer, bytes, {.no_signal = true}) == 0, "the peer cannot write");
  }
  void EndStream() const { ::shutdown(peer, SHUT_WR); }

  int peer = -1;
  int client = -1;
};

// The values and the failure that the parser finds in the stream, one value
// after another from where the last ended, the stream ending after the
// last byte.
struct Parsed {
  std::vector<nlohmann::json> values;
  std::string error;
};

Parsed ParseStream(std::string_view stream) {
  Parsed out;
  for (;;) {
    auto v = fuzz::FirstValue(stream, false);
    // Only the end of the stream decides: it ends a number at the top level,
    // or cuts a value short.
    const bool at_end = v.scan.status == ScanStatus::NeedMore;
    if (at_end) v = fuzz::FirstValue(stream, true);
    if (v.scan.status == ScanStatus::Complete) {
      out.values.push_back(std::move(v.value));
      stream.remove_prefix(v.scan.end);
      continue;
    }
    if (at_end) {
      out.error = "unexpected EOF";
    } else if (v.scan.status == ScanStatus::TooDeep) {
      out.error = ReplyTooDeepMessage();
    } else {
      out.error = v.message;
    }
    return out;
  }
}

// The reply reader over the stream, in its pieces: after each piece the
// reader takes what it can, checking the bytes when the piece says so; at
// the end of the stream it takes the rest, waiting. Each value goes to
// `model` too.
Parsed ReadStream(const fuzz::Input& in, Model& model) {
  Pair pair;
  ReplyReader reader(pair.client);
  Parsed out;
  const auto take = [&](const JSONValue& value) {
    out.values.push_back(fuzz::ToNlohmann(value.element));
    model.Take(value);
  };
  for (const auto& piece : in.pieces) {
    pair.Send(in.Bytes(piece));
    for (;;) {
      auto value = reader.TryNextValue(piece.check);
      if (!value) {
        out.error = value.error().Message();
        return out;
      }
      if (!*value) break;
      take(**value);
    }
  }
  pair.EndStream();
  for (;;) {
    auto value = reader.NextValue();
    if (!value) {
      out.error = value.error().Message();
      return out;
    }
    take(*value);
  }
}

// Threads that call, kept from one input to the next: starting threads
// would cost more than the rest of a run.
class Caller {
 public:
  Caller() : thread_([this] { run(); }) {}

  void Start(jsonrpc::Client& client, Kind kind) {
    client_ = &client;
    kind_ = kind;
    go_.release();
  }
  // How the call ended.
  std::string Wait() {
    done_.acquire();
    return end_;
  }

 private:
  void run() {
    for (;;) {
      go_.acquire();
      Records records;
      Result<void> called;
      switch (kind_) {
        case kStatus:
          called = client_->Call(kMethodStatus, Params(NoArgs{}), Into(records.status));
          break;
        case kPoll:
          called = client_->Call(kMethodPoll, Params(PollArgs{kPollTimeout}), Into(records.poll));
          break;
        case kAuth:
          called = client_->Call(kMethodAuth, Params(AuthArgs{"pw"}), Into(records.auth));
          break;
        case kDisconnect:
          called =
              client_->Call(kMethodDisconnect, Params(DisconnectArgs{false}), Into(records.vpn));
          break;
      }
      end_ = called ? Succeeded(kind_, records) : Failed(called.error().Message());
      done_.release();
    }
  }

  jsonrpc::Client* client_ = nullptr;
  Kind kind_ = kStatus;
  std::string end_;
  std::binary_semaphore go_{0}, done_{0};
  std::thread thread_;
};

// Reads one request line from the peer's end.
void ReadRequest(int fd, std::string& pending) {
  char buf[512];
  while (pending.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0, "a request did not come");
    pending.append(buf, static_cast<std::size_t>(n));
  }
  pending.erase(0, pending.find('\n') + 1);
}

bool NothingWritten(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Returns once `client` has given the connection up. A call whose arguments
// cannot be encoded fails at once, unwritten: with the shut-down once the
// connection is given up, else with the encoder's error (or, should a reply
// for its number come meanwhile, as that reply says).
void AwaitGiveUp(jsonrpc::Client& client) {
  const jsonrpc::ParamsEncoder refused{
      [](std::string&, const void*) -> Result<void> { return qirna::Fail("not encoded"); },
      nullptr};
  for (;;) {
    const auto probe = client.Call(kMethodStatus, refused, {});
    if (!probe && probe.error().Message() == jsonrpc::kShutdownMessage) return;
    std::this_thread::yield();
  }
}

// The client with the calls waiting, request 0 first, then the stream.
void RunClient(const fuzz::Input& in, const std::vector<Kind>& kinds, const Model& model) {
  static Caller* callers = new Caller[4];  // lives until the process ends
  Pair pair;
  auto client = std::make_unique<jsonrpc::Client>(pair.client);
  pair.client = -1;  // the client's now
  // One at a time, so that call i has request number i.
  std::string requests;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    callers[i].Start(*client, kinds[i]);
    ReadRequest(pair.peer, requests);
  }
  Check(requests.empty(), "a request too many");
  pair.Send(in.stream);
  pair.EndStream();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    Check(callers[i].Wait() == model.Ends()[i],
          "a waiting call ended otherwise than its reply says");
  }

  // Once the end of the stream has come, the connection is given up: a call
  // then fails with the shut-down, unwritten.
  AwaitGiveUp(*client);
  StatusResult status;
  const auto later = client->Call(kMethodStatus, Params(NoArgs{}), Into(status));
  Check(!later && later.error().Message() == jsonrpc::kShutdownMessage,
        "a call after the connection was given up did not fail as shut down");
  Check(NothingWritten(pair.peer), "a call after the connection was given up was written");
  client.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // More than the socket pair holds unread is not worth a run.
  if (size > (1 << 20)) return 0;
  const fuzz::Input in = fuzz::Split(data, size, true);
  // The settings: 1 to 4 calls wait (the low two bits of the first byte),
  // of the kinds that the second byte gives, two bits each.
  std::vector<Kind> kinds;
  for (int i = 0, n = (in.flags & 3) + 1; i < n; ++i) {
    kinds.push_back(static_cast<Kind>((in.kinds >> (2 * i)) & 3));
  }

  const Parsed want = ParseStream(in.stream);
  Model model(kinds);
  const Parsed got = ReadStream(in, model);
  Check(got.values.size() == want.values.size(), "the reader took another number of values");
  for (std::size_t i = 0; i < got.values.size(); ++i) {
    Check(got.values[i] == want.values[i], "the reader took another value");
  }
  Check(got.error == want.error, "the reader failed otherwise than the parser");
  CheckMessage(got.error);
  model.GiveUp(got.error);

  RunClient(in, kinds, model);
  return 0;
}
