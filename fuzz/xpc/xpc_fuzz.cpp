// Fuzz target: any bytes as one packet of the XPC stand-in, taken by the
// decoder alone, by a listener's peer connection and by a client connection
// waiting for its answer. The decoder must accept exactly what a plain
// reading of the JSON finds well formed, with the values sent (a plain
// reading by the other JSON library than the decoder's); a packet that
// decodes must come back unchanged from its own encoding, be refused once
// padded past the size bound, and reach each role as one message with its
// reply flag as sent; any other packet must reach each role as the
// "message invalid" error, never as a message. The listener serves in a
// scratch directory of service sockets of the fuzzer's own.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stand-ins/xpc/connection.h"
#include "stand-ins/xpc/dictionary.h"
#include "stand-ins/xpc/endpoint.h"
#include "stand-ins/xpc/event.h"
#include "stand-ins/xpc/queue.h"
#include "stand-ins/xpc/semaphore.h"
#include "stand-ins/xpc/service_dir.h"
#include "stand-ins/xpc/wire.h"

namespace {

using namespace qirna::xpc;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "xpc_fuzz: %s\n", what);
  std::abort();
}

// Events as a handler saw them, taken by the fuzzing thread once the queue
// has run them.
class Inbox {
 public:
  Handler Sink() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// Everything posted to the queue before has run.
void Drain(Queue& queue) {
  Semaphore done;
  queue.Async([&] { done.Signal(); });
  done.Wait();
}

bool IsError(const Event& e, ErrorKind kind) {
  return e.AsError() == kind;
}

// A listener with one peer, made once: the peer connection takes the fuzzed
// packets, and `raw` is the other program's end of its socket, where the
// listener's answers are read by hand.
struct Service {
  Service() {
    char dir[] = "/tmp/xpc-fuzz.XXXXXX";
    Check(::mkdtemp(dir) != nullptr, "cannot make a directory of service sockets");
    service_dir::SetDir(dir);
    // The fuzzer ends with exit(): the directory goes then, with what the
    // listener left in it.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(service_dir::Dir(), ignored);
    });
    const std::string name = fmt::format("com.qirna.fuzz.xpc.{}", ::getpid());
    queue = std::make_shared<Queue>(name + ".queue");
    listener = Connection::CreateMachService(name, queue, kConnectionListener);
    listener->SetEventHandler([this](const Event& e) {
      auto connection = e.AsConnection();
      if (!connection || peer) return;  // nobody else connects
      connection->SetEventHandler(peer_events.Sink());
      connection->Resume();
      peer = std::move(connection);
      accepted.Signal();
    });
    listener->Resume();
    auto fd = endpoint::Connect(name);
    Check(fd.has_value(), "cannot reach the listener");
    raw = *fd;
    accepted.Wait();
  }

  std::shared_ptr<Queue> queue;
  std::shared_ptr<Connection> listener;
  std::shared_ptr<Connection> peer;
  Inbox peer_events;
  Semaphore accepted;
  int raw = -1;
};

Service& TheService() {
  static Service* service = new Service;  // lives until the process ends
  return *service;
}

bool SameMessage(const wire::Packet& a, const wire::Packet& b) {
  return a.reply == b.reply && a.body.Entries() == b.body.Entries();
}

// A body value the format allows: an integer within int64, or a string
// without a NUL byte.
bool AllowedValue(const nlohmann::json& value) {
  const bool integer = value.is_number_integer() &&
                       (!value.is_number_unsigned() ||
                        value.get<std::uint64_t>() <=
                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  const bool text =
      value.is_string() && value.get_ref<const std::string&>().find('\0') == std::string::npos;
  return integer || text;
}

// The format read plainly from the JSON, without the decoder: a JSON text
// (no byte order mark, no NUL byte, which this library takes for the end of
// the text) that is an object of exactly two members, a boolean "reply" and
// an object "body" of at most kMaxKeys members, a repeated key counted each
// time, whose values (a repeated key's earlier ones too) are integers within
// int64 or strings, with no NUL byte in keys or strings, within the size
// bound. The decoder must accept exactly these, with the same values (a
// repeated key's last).
void CheckAgainstJson(std::string_view bytes, const std::optional<wire::Packet>& packet) {
  // The packet's own members are at depth 1, the body's at depth 2; seen
  // as they are read, a repeated key's each time.
  std::size_t members[3] = {0, 0, 0};
  bool values_allowed = true;
  const auto j = nlohmann::json::parse(
      bytes,
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::key && depth >= 1 && depth <= 2) ++members[depth];
        if (depth == 2) {
          if (event == Event::key) {
            values_allowed &= parsed.get_ref<const std::string&>().find('\0') == std::string::npos;
          } else if (event == Event::value) {
            values_allowed &= AllowedValue(parsed);
          } else if (event == Event::object_start || event == Event::array_start) {
            values_allowed = false;
          }
        }
        return true;
      },
      false);
  const bool acceptable =
      bytes.size() <= wire::kMaxPacketSize && bytes.find('\0') == std::string_view::npos &&
      !bytes.starts_with("\xEF\xBB\xBF") && j.is_object() && members[1] == 2 && j.size() == 2 &&
      j.contains("reply") && j["reply"].is_boolean() && j.contains("body") &&
      j["body"].is_object() && members[2] <= wire::kMaxKeys && values_allowed;
  Check(acceptable == packet.has_value(), "the decoder and a plain reading of the JSON disagree");
  if (!packet) return;
  Check(j["reply"].get<bool>() == packet->reply, "the reply flag is not as sent");
  Check(j["body"].size() == packet->body.Count(), "the body has another number of entries");
  for (const auto& [key, value] : packet->body.Entries()) {
    Check(j["body"].contains(key), "the body has an entry that was not sent");
    const auto& sent = j["body"][key];
    if (const auto* s = std::get_if<std::string>(&value)) {
      Check(sent.is_string() && sent.get_ref<const std::string&>() == *s,
            "a string is not as sent");
    } else {
      Check(sent.is_number_integer() && sent.get<std::int64_t>() == std::get<std::int64_t>(value),
            "an integer is not as sent");
    }
  }
}

// What holds for every packet that decodes, whoever receives it.
void CheckDecoded(std::string_view bytes, const wire::Packet& packet) {
  Check(bytes.size() <= wire::kMaxPacketSize, "a packet over the bound decoded");
  const auto& entries = packet.body.Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value] = entries[i];
    Check(key.find('\0') == std::string::npos, "a key holds a NUL byte");
    for (std::size_t j = 0; j < i; ++j) Check(entries[j].first != key, "a key appears twice");
    if (const auto* s = std::get_if<std::string>(&value)) {
      Check(s->find('\0') == std::string::npos, "a string holds a NUL byte");
      Check(packet.body.GetString(key) == *s, "GetString disagrees with the entry");
      Check(packet.body.GetInt64(key) == 0, "a string reads as a nonzero integer");
    } else {
      Check(packet.body.GetInt64(key) == std::get<std::int64_t>(value),
            "GetInt64 disagrees with the entry");
      Check(!packet.body.GetString(key), "an integer reads as a string");
    }
  }
  // A listener prints every message's description as one line.
  for (unsigned char c : packet.body.Description()) {
    Check(c >= 0x20 && c < 0x7f, "a description holds a byte outside printable ASCII");
  }

  // Its own encoding is never longer than what came (every escape or spelled
  // out number that came is at least as long as the one written) and
  // decodes to the same message.
  auto encoded = wire::Encode(packet.reply, packet.body);
  Check(encoded.has_value(), "a decoded message cannot be encoded");
  Check(encoded->size() <= bytes.size(), "the encoding is longer than the packet");
  auto again = wire::Decode(*encoded);
  Check(again && SameMessage(*again, packet), "the encoding decodes to another message");
  Check(wire::Encode(again->reply, again->body) == encoded, "encoding is not stable");

  // Whitespace is valid JSON: only the bound refuses this.
  static std::string padded(wire::kMaxPacketSize + 1, ' ');
  padded.replace(0, bytes.size(), bytes);
  Check(!wire::Decode(padded), "a packet padded past the bound decoded");
  padded.replace(0, bytes.size(), bytes.size(), ' ');
}

// The packet waiting at `fd`, if any.
std::optional<std::string> TakeWaiting(int fd) {
  static std::string buffer(wire::kMaxPacketSize, '\0');
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) {
    Check(errno == EAGAIN || errno == EWOULDBLOCK, "the peer's socket failed");
    return std::nullopt;
  }
  return buffer.substr(0, static_cast<std::size_t>(n));
}

// The listener's side: every packet is one event for the peer's handler,
// and only a message that asked for an answer can be answered.
void CheckListener(Service& service, const std::optional<wire::Packet>& packet) {
  auto events = service.peer_events.Take();
  Check(events.size() == 1, "the listener's peer got other than one event");
  if (!packet) {
    Check(IsError(events[0], ErrorKind::MessageInvalid), "the listener took a bad packet");
    return;
  }
  const Dictionary* message = events[0].AsDictionary();
  Check(message && message->Entries() == packet->body.Entries(),
        "the listener got another message than the packet held");
  Check(message->RemoteConnection() == service.peer, "the message knows another connection");
  auto reply = Dictionary::CreateReply(*message);
  Check(reply.has_value() == packet->reply, "the listener may answer against the reply flag");
  if (!reply) return;
  reply->SetInt64("type", 2);
  service.peer->SendMessage(*reply);
  Check(TakeWaiting(service.raw) == R"({"reply":false,"body":{"type":2}})",
        "the answer is not what was sent");
}

// The client's side, one request waiting for its answer: a message without
// the reply flag is that answer; one with it is a request from the service
// for the connection's handler; a bad packet fails the waiting request. The
// cancel that follows ends the connection and fails what still waits.
void CheckClient(Inbox& events, Inbox& replies, const std::optional<wire::Packet>& packet) {
  auto event = events.Take();
  auto reply = replies.Take();
  Check(!event.empty() && IsError(event.back(), ErrorKind::ConnectionInvalid),
        "the cancelled client did not end");
  Check(reply.size() == 1, "the waiting request did not end once");
  if (!packet) {
    Check(event.size() == 1 && IsError(reply[0], ErrorKind::MessageInvalid),
          "a bad packet did not fail the waiting request");
  } else if (!packet->reply) {
    Check(event.size() == 1, "an answer reached the connection's handler");
    const Dictionary* answer = reply[0].AsDictionary();
    Check(answer && answer->Entries() == packet->body.Entries(),
          "the request got another answer than the packet held");
    Check(!Dictionary::CreateReply(*answer), "an answer can be answered");
    // What the start exchange reads of it.
    Check(answer->GetString("socket") == packet->body.GetString("socket") &&
              answer->GetString("password") == packet->body.GetString("password"),
          "the answer reads otherwise than the packet");
  } else {
    Check(event.size() == 2 && IsError(reply[0], ErrorKind::ConnectionInvalid),
          "a request from the service went astray");
    const Dictionary* message = event[0].AsDictionary();
    Check(message && message->Entries() == packet->body.Entries(),
          "the client got another message than the packet held");
    Check(Dictionary::CreateReply(*message).has_value(),
          "the service's request cannot be answered");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& service = TheService();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto packet = wire::Decode(bytes);
  CheckAgainstJson(bytes, packet);
  if (packet) CheckDecoded(bytes, *packet);

  // Both roles take the packet, and the queue runs what they posted once:
  // a round trip to the queue's thread costs more than all the rest.
  service.peer->ReceiveForTesting(bytes);
  // A client as the start exchange makes one, with its request waiting;
  // never resumed, so no socket plays a part.
  Inbox events;
  Inbox replies;
  auto client =
      Connection::CreateMachService(service.listener->Name(), service.queue, kConnectionPrivileged);
  client->SetEventHandler(events.Sink());
  Dictionary request;
  request.SetInt64("type", 1);
  request.SetString("version", "1.0.6-git+6c1641");
  client->SendMessageWithReply(request, nullptr, replies.Sink());
  client->ReceiveForTesting(bytes);
  client->Cancel();
  Drain(*service.queue);

  CheckListener(service, packet);
  CheckClient(events, replies, packet);
  Check(!TakeWaiting(service.raw), "the listener sent what nobody asked for");
  return 0;
}
