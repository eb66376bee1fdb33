// The XPC start exchange of the native library: the client side
// (open_xpc_connection) asks the helper's service for the management socket
// path and password; the helper side (open_xpc_listener) answers. Progress
// goes to standard output as whole, flushed lines, each cut to
// kMaxTraceLine bytes; the password never does.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "client/vpnctk/platform/native.h"
#include "common/base/input_text.h"
#include "common/base/write_all.h"
#include "stand-ins/xpc/connection.h"
#include "stand-ins/xpc/dictionary.h"
#include "stand-ins/xpc/event.h"
#include "stand-ins/xpc/queue.h"
#include "stand-ins/xpc/semaphore.h"

namespace {

using qirna::WriteAll;
using qirna::xpc::Connection;
using qirna::xpc::Dictionary;
using qirna::xpc::Event;
using qirna::xpc::EventType;
using qirna::xpc::Queue;
using qirna::xpc::Semaphore;

constexpr std::int64_t kStartRequest = 1;
constexpr std::int64_t kStartReply = 2;
constexpr std::size_t kQueueLabelSize = 128;
constexpr std::size_t kQueueNameBytes = 120;
constexpr std::size_t kValueBufferSize = 256;  // 255 bytes and the NUL
constexpr std::size_t kResultSize = 512;
// A trace line past this many bytes is cut there and ends in "...": a
// listener describes every packet any local peer sends, and a description
// grows with the packet.
constexpr std::size_t kMaxTraceLine = 512;

// The one current exchange (or listener) of the process. Exchanges must not
// overlap; each open_xpc_connection replaces all three. Kept for the life of
// the process and never destroyed: a connection's last reference joins its
// threads, which must not happen in static destruction (a helper that
// cancels its listener before it ends would otherwise do so).
std::shared_ptr<Connection>& connection = *new std::shared_ptr<Connection>;
std::shared_ptr<Queue>& queue = *new std::shared_ptr<Queue>;
std::shared_ptr<Semaphore>& sema = *new std::shared_ptr<Semaphore>;

// What a listener answers; written before it is resumed, read afterwards.
char toolkitVersion[128];
char toolkitSocket[256];
char toolkitPassword[256];

// One whole line in one write(2), nothing left buffered: the process may
// end in _exit. Whatever stdio holds for standard output goes first, so that
// lines keep their order; the stream lock keeps stdio users out meanwhile.
void trace(std::string_view text) {
  std::string line = qirna::CutText(text, kMaxTraceLine);
  line += '\n';
  ::flockfile(stdout);
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, line);
  ::funlockfile(stdout);
}

std::string_view orEmpty(const char* s) {
  return s ? std::string_view(s) : std::string_view();
}

// Copies at most size - 1 bytes of `from` and terminates the copy.
void copyCut(char* to, std::size_t size, std::string_view from) {
  std::size_t n = std::min(from.size(), size - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

std::shared_ptr<Queue> init_queue(const char* name) {
  char label[kQueueLabelSize] = {};
  std::string_view n = orEmpty(name);
  n = n.substr(0, std::min(n.size(), kQueueNameBytes));
  std::memcpy(label, n.data(), n.size());
  std::strcat(label, ".queue");
  return std::make_shared<Queue>(label);
}

void peerHandler(const Event& event) {
  // Only what the trace line shows is described.
  trace("open_xpc_listener: XPC event: " + event.Description(kMaxTraceLine + 1));
  const Dictionary* message = event.AsDictionary();
  if (!message) {
    trace("open_xpc_listener: unexpected XPC event");
    return;
  }
  if (message->GetInt64("type") != kStartRequest) return;
  // A request sent without waiting for an answer gets none.
  auto reply = Dictionary::CreateReply(*message);
  if (!reply) return;
  reply->SetInt64("type", kStartReply);
  reply->SetString("version", toolkitVersion);
  reply->SetString("socket", toolkitSocket);
  reply->SetString("password", toolkitPassword);
  if (auto remote = message->RemoteConnection()) remote->SendMessage(*reply);
}

void listenerHandler(const Event& event) {
  trace("open_xpc_listener: event handler");
  if (event.Type() == EventType::Error) {
    trace("open_xpc_listener: XPC error: " + event.Description(kMaxTraceLine + 1));
    return;
  }
  auto peer = event.AsConnection();
  if (!peer) return;
  peer->SetEventHandler(peerHandler);
  peer->Resume();
}

}  // namespace

extern "C" char* open_xpc_connection(const char* name, const char* version) {
  sema = std::make_shared<Semaphore>(0);
  queue = init_queue(name);
  connection = Connection::CreateMachService(std::string(orEmpty(name)), queue,
                                             qirna::xpc::kConnectionPrivileged);
  connection->SetEventHandler([](const Event&) { trace("open_xpc_connection: event handler"); });
  connection->Resume();

  Dictionary request;
  request.SetInt64("type", kStartRequest);
  request.SetString("version", orEmpty(version));

  trace("open_xpc_connection: sending message");
  char* socket = static_cast<char*>(std::calloc(kValueBufferSize, 1));
  char* password = static_cast<char*>(std::calloc(kValueBufferSize, 1));
  // The handler fills the buffers before it signals; this thread reads them
  // only after the wait, so the semaphore orders the hand-over.
  connection->SendMessageWithReply(
      request, nullptr, [socket, password, done = sema](const Event& event) {
        trace("open_xpc_connection: got reply");
        if (const Dictionary* reply = event.AsDictionary()) {
          if (socket) copyCut(socket, kValueBufferSize, reply->GetString("socket").value_or(""));
          if (password) {
            copyCut(password, kValueBufferSize, reply->GetString("password").value_or(""));
          }
          trace(std::string("open_xpc_connection: socket: ") + (socket ? socket : ""));
        } else {
          trace("open_xpc_connection: unexpected reply");
        }
        done->Signal();
      });

  trace("open_xpc_connection: >>>> WAITING FOR SEMAPHORE");
  sema->Wait();
  sema.reset();
  trace("open_xpc_connection: <<<< DONE");

  if (!socket) {
    trace("open_xpc_connection: no socket path!");
    std::free(password);
    return nullptr;
  }
  char* result = static_cast<char*>(std::malloc(kResultSize));
  if (result) {
    std::snprintf(result, kResultSize, "%s\n%s", socket, password ? password : "");
  }
  std::free(socket);
  std::free(password);
  return result;
}

extern "C" void close_xpc(void) {
  if (connection) connection->Cancel();
}

extern "C" void open_xpc_listener(const char* name, const char* version, const char* socket,
                                  const char* password) {
  queue = init_queue(name);
  connection = Connection::CreateMachService(std::string(orEmpty(name)), queue,
                                             qirna::xpc::kConnectionListener);
  copyCut(toolkitVersion, sizeof toolkitVersion, orEmpty(version));
  copyCut(toolkitSocket, sizeof toolkitSocket, orEmpty(socket));
  copyCut(toolkitPassword, sizeof toolkitPassword, orEmpty(password));
  connection->SetEventHandler(listenerHandler);
  connection->Resume();
}
