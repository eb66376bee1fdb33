// The stand-in's connections in one process: request and reply, the error
// events that end a connection, dropped packets, cancel, the privileged flag,
// and serial queues.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stand-ins/xpc/connection.h"
#include "stand-ins/xpc/endpoint.h"
#include "stand-ins/xpc/queue.h"
#include "stand-ins/xpc/semaphore.h"
#include "stand-ins/xpc/wire.h"
#include "tests/support/xpc/harness.h"

namespace qirna::xpc {
namespace {

using namespace std::chrono_literals;
using xpctest::UniqueName;

// Events as a handler saw them, for the test thread to take in order.
class Inbox {
 public:
  Handler Sink() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // The next event; none within the time is a failure of the test.
  std::optional<Event> Next(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return std::nullopt;
    Event e = events_.front();
    events_.pop_front();
    return e;
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

// Runs an empty task on the queue and waits for it: everything posted before
// has run.
void Drain(const std::shared_ptr<Queue>& queue) {
  Semaphore done;
  queue->Async([&] { done.Signal(); });
  done.Wait();
}

std::optional<ErrorKind> ErrorOf(const std::optional<Event>& e) {
  return e ? e->AsError() : std::nullopt;
}

// A listener whose peers' messages land in `messages`; `answer` (when set)
// is sent back to each request that waits for a reply. The handler takes
// `handling_ms` over each message.
class Service {
 public:
  explicit Service(std::optional<Dictionary> answer = std::nullopt, bool cancel_peer = false,
                   std::chrono::milliseconds handling = 0ms)
      : name(UniqueName("conn")),
        queue(std::make_shared<Queue>(name + ".queue")),
        handling_ms(handling.count()) {
    listener = Connection::CreateMachService(name, queue, kConnectionListener);
    listener->SetEventHandler([this, answer, cancel_peer](const Event& e) {
      auto peer = e.AsConnection();
      if (!peer) {
        listener_events.Sink()(e);
        return;
      }
      {
        std::lock_guard lock(mu);
        peers.push_back(peer);
      }
      peer->SetEventHandler([this, answer, cancel_peer, raw = peer.get()](const Event& m) {
        std::this_thread::sleep_for(std::chrono::milliseconds(handling_ms.load()));
        messages.Sink()(m);
        const Dictionary* request = m.AsDictionary();
        if (!request) return;
        if (cancel_peer) {
          raw->Cancel();
          return;
        }
        if (auto reply = Dictionary::CreateReply(*request); reply && answer) {
          for (const auto& [k, v] : answer->Entries()) reply->Set(k, v);
          request->RemoteConnection()->SendMessage(*reply);
        }
      });
      peer->Resume();
    });
    listener->Resume();
  }
  // Handlers point into this object: end every connection and let the queue
  // run what they posted before the members go.
  ~Service() {
    listener->Cancel();
    Drain(queue);  // connection events posted before the cancel register peers
    std::vector<std::shared_ptr<Connection>> all;
    {
      std::lock_guard lock(mu);
      all.swap(peers);
    }
    for (auto& peer : all) peer->Cancel();
    Drain(queue);
  }

  std::string name;
  std::shared_ptr<Queue> queue;
  std::atomic<std::chrono::milliseconds::rep> handling_ms;
  std::shared_ptr<Connection> listener;
  Inbox messages;
  Inbox listener_events;
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> peers;
};

Dictionary Answer(std::string_view text) {
  Dictionary d;
  d.SetInt64("type", 2);
  d.SetString("text", text);
  return d;
}

Dictionary Request(std::int64_t type) {
  Dictionary d;
  d.SetInt64("type", type);
  return d;
}

class Client {
 public:
  explicit Client(const std::string& name, std::uint64_t flags = 0)
      : queue(std::make_shared<Queue>(name + ".client")) {
    connection = Connection::CreateMachService(name, queue, flags);
    connection->SetEventHandler(events.Sink());
  }
  // Ends the connection and lets its queue run what the cancel posted, while
  // the inboxes still exist.
  ~Client() {
    connection->Cancel();
    Drain(queue);
  }

  std::shared_ptr<Queue> queue;
  std::shared_ptr<Connection> connection;
  Inbox events;
  Inbox replies;
};

// A reply queue that only the request still holds goes with the answer:
// its thread, running the handler, must not wait for the connection that
// drops it.
TEST(Connection, ReplyQueueHeldOnlyByTheRequest) {
  Service service(Answer("hello"));
  Client client(service.name);
  client.connection->Resume();
  for (int i = 0; i < 200; ++i) {
    Inbox replies;
    client.connection->SendMessageWithReply(Request(1), std::make_shared<Queue>("reply.queue"),
                                            replies.Sink());
    auto reply = replies.Next();
    ASSERT_TRUE(reply && reply->AsDictionary()) << "request " << i;
    EXPECT_EQ(reply->AsDictionary()->GetString("text"), "hello");
  }
}

TEST(Connection, RequestGetsItsReplyOnTheReplyQueue) {
  Service service(Answer("hello"));
  Client client(service.name);
  client.connection->Resume();

  auto reply_queue = std::make_shared<Queue>("reply.queue");
  std::thread::id worker;
  {
    Semaphore known;
    reply_queue->Async([&] {
      worker = std::this_thread::get_id();
      known.Signal();
    });
    known.Wait();
  }
  Inbox replies;  // declared before its handler's queue may run it
  std::thread::id ran_on;
  client.connection->SendMessageWithReply(Request(1), reply_queue, [&](const Event& e) {
    ran_on = std::this_thread::get_id();
    replies.Sink()(e);
  });
  auto reply = replies.Next();
  ASSERT_TRUE(reply && reply->AsDictionary());
  EXPECT_EQ(reply->AsDictionary()->GetString("text"), "hello");
  EXPECT_EQ(reply->AsDictionary()->RemoteConnection(), client.connection);
  EXPECT_EQ(ran_on, worker);

  auto request = service.messages.Next();
  ASSERT_TRUE(request && request->AsDictionary());
  EXPECT_EQ(request->AsDictionary()->GetInt64("type"), 1);
  EXPECT_EQ(client.events.Size(), 0u) << "a reply is not an event of the connection";
}

TEST(Connection, RepliesAnswerRequestsInOrder) {
  Service service(Answer("same"));
  Client client(service.name);
  client.connection->Resume();
  for (int i = 0; i < 20; ++i) {
    client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  }
  for (int i = 0; i < 20; ++i) {
    auto reply = client.replies.Next();
    ASSERT_TRUE(reply && reply->AsDictionary()) << i;
  }
}

TEST(Connection, MessagesSentBeforeResumeLeaveOnResume) {
  Service service(Answer("late"));
  Client client(service.name);
  client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  EXPECT_FALSE(client.replies.Next(50ms)) << "nothing moves before Resume";
  client.connection->Resume();
  auto reply = client.replies.Next();
  ASSERT_TRUE(reply && reply->AsDictionary());
  EXPECT_EQ(reply->AsDictionary()->GetString("text"), "late");
}

TEST(Connection, MessageSentWithoutReplyCannotBeAnswered) {
  Service service(Answer("unused"));
  Client client(service.name);
  client.connection->Resume();
  client.connection->SendMessage(Request(1));
  auto request = service.messages.Next();
  ASSERT_TRUE(request && request->AsDictionary());
  EXPECT_EQ(Dictionary::CreateReply(*request->AsDictionary()), std::nullopt);
  EXPECT_NE(request->AsDictionary()->RemoteConnection(), nullptr);
}

TEST(Connection, NoListenerGivesConnectionInvalidToReplyAndEventHandlers) {
  Client client(UniqueName("nobody"));
  client.connection->Resume();
  client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  EXPECT_EQ(ErrorOf(client.replies.Next()), ErrorKind::ConnectionInvalid);
  EXPECT_EQ(ErrorOf(client.events.Next()), ErrorKind::ConnectionInvalid);
  client.connection->Cancel();
  Drain(client.queue);
  EXPECT_EQ(client.events.Size(), 0u) << "a connection ends once";
}

TEST(Connection, ServiceClosingBeforeTheReplyInterruptsTheClient) {
  Service service(std::nullopt, /*cancel_peer=*/true);
  Client client(service.name);
  client.connection->Resume();
  client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  EXPECT_EQ(ErrorOf(client.replies.Next()), ErrorKind::ConnectionInterrupted);
  EXPECT_EQ(ErrorOf(client.events.Next()), ErrorKind::ConnectionInterrupted);
  // Later requests fail at once with the same error.
  client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  EXPECT_EQ(ErrorOf(client.replies.Next()), ErrorKind::ConnectionInterrupted);
}

TEST(Connection, PeerGoingAwayEndsItsListenerSideConnection) {
  Service service;
  {
    Client client(service.name);
    client.connection->Resume();
    client.connection->SendMessage(Request(7));
    auto request = service.messages.Next();
    ASSERT_TRUE(request && request->AsDictionary());
  }  // cancelled
  EXPECT_EQ(ErrorOf(service.messages.Next()), ErrorKind::ConnectionInvalid);
}

TEST(Connection, CancelFailsWaitingRepliesAndEndsOnce) {
  Service service;  // never answers
  Client client(service.name);
  client.connection->Resume();
  client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  ASSERT_TRUE(service.messages.Next()) << "the request arrived";
  client.connection->Cancel();
  EXPECT_EQ(ErrorOf(client.replies.Next()), ErrorKind::ConnectionInvalid);
  EXPECT_EQ(ErrorOf(client.events.Next()), ErrorKind::ConnectionInvalid);
  client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  EXPECT_EQ(ErrorOf(client.replies.Next()), ErrorKind::ConnectionInvalid);
  client.connection->Cancel();
  Drain(client.queue);
  EXPECT_EQ(client.events.Size(), 0u);
  EXPECT_EQ(ErrorOf(service.messages.Next()), ErrorKind::ConnectionInvalid);
}

TEST(Connection, ServiceNameInUseFailsTheSecondListener) {
  Service first;
  auto queue = std::make_shared<Queue>("second.queue");
  auto second = Connection::CreateMachService(first.name, queue, kConnectionListener);
  Inbox events;
  second->SetEventHandler(events.Sink());
  second->Resume();
  EXPECT_EQ(ErrorOf(events.Next()), ErrorKind::ConnectionInvalid);
}

TEST(Connection, CancelledListenerFreesItsName) {
  auto service = std::make_unique<Service>();
  const std::string name = service->name;
  service->listener->Cancel();
  EXPECT_EQ(ErrorOf(service->listener_events.Next()), ErrorKind::ConnectionInvalid);
  // The name comes free once the listener's thread has closed the socket.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int fd;
  while ((fd = xpctest::ConnectRaw(name)) >= 0 && std::chrono::steady_clock::now() < deadline) {
    ::close(fd);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(fd, 0);
}

TEST(Connection, PrivilegedFlagAcceptsOnlyARootListener) {
  Service service(Answer("root"));
  Client client(service.name, kConnectionPrivileged);
  client.connection->Resume();
  client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  auto reply = client.replies.Next();
  ASSERT_TRUE(reply);
  if (::geteuid() == 0) {
    EXPECT_NE(reply->AsDictionary(), nullptr) << "this process's listener runs as root";
  } else {
    EXPECT_EQ(reply->AsError(), ErrorKind::ConnectionInvalid);
    EXPECT_EQ(service.messages.Size(), 0u);
  }
}

// Packets another program might send: each is dropped with an error event
// for the peer's handler, and the connection carries on.
struct DroppedCase {
  const char* name;
  std::string packet;
};

// Test names show the case's name, not its bytes.
void PrintTo(const DroppedCase& c, std::ostream* os) {
  *os << c.name;
}

class DroppedPacket : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(DroppedPacket, GivesAnErrorEventAndTheConnectionCarriesOn) {
  Service service(Answer("after"));
  int fd = xpctest::ConnectRaw(service.name);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(xpctest::SendRaw(fd, GetParam().packet));
  EXPECT_EQ(ErrorOf(service.messages.Next()), ErrorKind::MessageInvalid);
  ASSERT_TRUE(xpctest::SendRaw(fd, R"({"reply":true,"body":{"type":1}})"));
  auto request = service.messages.Next();
  ASSERT_TRUE(request && request->AsDictionary());
  std::string reply;
  ASSERT_TRUE(xpctest::ReceiveRaw(fd, reply));
  EXPECT_EQ(reply, R"({"reply":false,"body":{"type":2,"text":"after"}})");
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, DroppedPacket,
    ::testing::Values(DroppedCase{"NotJSON", "\x01\x02garbage"},
                      DroppedCase{"WrongShape", R"({"reply":"yes","body":{}})"},
                      DroppedCase{"EmptyPacket", ""},
                      DroppedCase{"Oversized", std::string(wire::kMaxPacketSize + 1, '{')}),
    [](const auto& info) { return std::string(info.param.name); });

// Peers share the listener's queue: a peer that sends faster than the
// handler works is read no further while kMaxHandlerBacklog of its messages
// wait, so another peer's request waits behind those few, not the flood.
TEST(Connection, FloodingPeerPutsOnlyAFewMessagesAheadOfAnotherPeer) {
  Service service(Answer("served"), false, /*handling=*/2ms);
  const int flooder = xpctest::ConnectRaw(service.name);
  ASSERT_GE(flooder, 0);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chatter = R"({"reply":false,"body":{"type":9}})";
    while (!stop) {
      if (::send(flooder, chatter.data(), chatter.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        pollfd p{flooder, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
  });
  std::this_thread::sleep_for(200ms);  // the flood is under way

  Client client(service.name);
  client.connection->Resume();
  const std::size_t handled_before = service.messages.Size();
  client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  auto reply = client.replies.Next(10s);
  stop = true;
  flood.join();
  service.handling_ms = 0;  // what is left runs at once
  ASSERT_TRUE(reply && reply->AsDictionary());
  EXPECT_EQ(reply->AsDictionary()->GetString("text"), "served");

  std::size_t position = 0;
  for (;; ++position) {
    auto event = service.messages.Next(1s);
    ASSERT_TRUE(event);
    if (event->AsDictionary() && event->AsDictionary()->GetInt64("type") == 1) break;
  }
  // The new peer's connection event waits behind at most the flooder's
  // backlog, then its request again; one more may have been in its handler.
  EXPECT_LE(position - handled_before, 2 * kMaxHandlerBacklog + 1);
  ::close(flooder);
}

TEST(Connection, BrokenReplyFailsTheWaitingRequest) {
  // A service answered by hand, with a packet that is no message.
  const std::string name = UniqueName("broken");
  auto listening = endpoint::Listen(name);
  ASSERT_TRUE(listening);
  Client client(name);
  client.connection->Resume();
  client.connection->SendMessageWithReply(Request(1), nullptr, client.replies.Sink());
  int peer = ::accept4(listening->fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  std::string request;
  ASSERT_TRUE(xpctest::ReceiveRaw(peer, request));
  EXPECT_EQ(request, R"({"reply":true,"body":{"type":1}})");
  ASSERT_TRUE(xpctest::SendRaw(peer, "oops"));
  EXPECT_EQ(ErrorOf(client.replies.Next()), ErrorKind::MessageInvalid);
  // With no request waiting, a message from the service is an event.
  ASSERT_TRUE(xpctest::SendRaw(peer, R"({"reply":false,"body":{"note":"hi"}})"));
  auto event = client.events.Next();
  ASSERT_TRUE(event && event->AsDictionary());
  EXPECT_EQ(event->AsDictionary()->GetString("note"), "hi");
  ::close(peer);
  ::close(listening->fd);
  EXPECT_EQ(ErrorOf(client.events.Next()), ErrorKind::ConnectionInterrupted);
}

TEST(Queue, RunsTasksInOrderOnOneThread) {
  auto queue = std::make_shared<Queue>("order.queue");
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) {
    queue->Async([&, i] {
      seen.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  Drain(queue);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_EQ(queue->Label(), "order.queue");
}

TEST(Queue, CanBeReleasedFromItsOwnTask) {
  auto queue = std::make_shared<Queue>("self.queue");
  std::weak_ptr<Queue> watch = queue;
  Semaphore done;
  auto* raw = queue.get();
  raw->Async([q = std::move(queue), &done]() mutable {
    q.reset();  // the last reference goes inside the queue's own task
    done.Signal();
  });
  done.Wait();
  EXPECT_TRUE(watch.expired());
}

TEST(Queue, DestructionRunsTasksAlreadySubmitted) {
  int ran = 0;
  {
    Queue queue("drain.queue");
    for (int i = 0; i < 10; ++i) queue.Async([&] { ++ran; });
  }
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace qirna::xpc
