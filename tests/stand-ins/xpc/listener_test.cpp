// A listener's peers cannot hold one another up. The listener is the native
// open_xpc_listener in another process (xpc_test_peer); the peers are raw
// sockets of this one: a peer that floods requests and never reads delays
// only itself and is cut off, a flood that needs no answers starves nobody,
// and idle peers beyond the bound are refused at once and cost the listener
// no threads.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stand-ins/xpc/connection.h"
#include "tests/support/xpc/harness.h"

namespace qirna::xpc {
namespace {

using namespace std::chrono_literals;
using xpctest::Child;
using xpctest::Count;
using xpctest::UniqueName;

constexpr const char* kPeer = XPC_TEST_PEER;
constexpr std::string_view kStartRequest = R"({"reply":true,"body":{"type":1,"version":"v"}})";
constexpr std::string_view kStartAnswer =
    R"({"reply":false,"body":{"type":2,"version":"1.0","socket":"/s","password":"pw"}})";

std::unique_ptr<Child> StartListener(const std::string& name) {
  auto child =
      std::make_unique<Child>(xpctest::PeerCommand(kPeer, {"listen", name, "1.0", "/s", "pw"}));
  EXPECT_TRUE(child->WaitStderr("ready\n")) << child->Stderr();
  return child;
}

// The start exchange on a connection of its own: the answer, or empty text
// when none came within `within`.
std::string StartExchange(const std::string& name, std::chrono::milliseconds within = 1s) {
  const int fd = xpctest::ConnectRaw(name);
  if (fd < 0) return "";
  std::string answer;
  if (!xpctest::SendRaw(fd, kStartRequest) || !xpctest::ReceiveRaw(fd, answer, within)) {
    answer.clear();
  }
  ::close(fd);
  return answer;
}

// Whether the listener has closed this connection.
bool Closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
}

// Sends `packet` without waiting until `stop` is set or the listener cuts
// the connection (the send fails); true in the latter case.
bool Flood(int fd, std::string_view packet, const std::atomic<bool>& stop, std::atomic<int>& sent) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    if (::send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      ++sent;
    } else if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    } else if (errno != EINTR) {
      return true;
    }
  }
  return false;
}

// The answers waiting on a connection the listener has closed; -1 when it
// does not end within the time.
int DrainToEnd(int fd) {
  int answers = 0;
  std::string packet;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return -1;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return answers;
    if (n < 0) return -1;
    ++answers;
  }
}

TEST(Listener, PeerThatFloodsAndNeverReadsDelaysOnlyItselfAndIsCutOff) {
  const std::string name = UniqueName("flood");
  auto listener = StartListener(name);
  const int flooder = xpctest::ConnectRaw(name);
  ASSERT_GE(flooder, 0);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread flood([&] { Flood(flooder, kStartRequest, stop, sent); });
  // Well past what the socket buffers take, or cut off before that.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sent < 2000 && !Closed(flooder) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }

  EXPECT_EQ(StartExchange(name, 1s), kStartAnswer) << "another peer is answered within a second";
  stop = true;
  flood.join();

  // Cut off: whatever was sent before stays readable, then the stream ends.
  const int answers = DrainToEnd(flooder);
  EXPECT_GE(answers, 0) << "the flooder's connection was not closed";
  EXPECT_LT(answers, sent.load());
  ::close(flooder);
  EXPECT_TRUE(listener->WaitStdout("open_xpc_listener: unexpected XPC event\n"))
      << "the listener's handler hears the flooder's end";
  EXPECT_EQ(StartExchange(name, 1s), kStartAnswer) << "and it goes on serving";
}

TEST(Listener, FloodsThatNeedNoAnswersStarveNoOtherPeer) {
  const std::string name = UniqueName("chatter");
  auto listener = StartListener(name);
  // Messages the handler takes far longer over (a long description, a long
  // trace line) than a peer takes to send them.
  const std::string chatter =
      R"({"reply":false,"body":{"type":1,"pad":")" + std::string(16 * 1024, 'x') + R"("}})";
  constexpr int kFlooders = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::atomic<int> cut{0};
  std::vector<int> flooders;
  std::vector<std::thread> floods;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(xpctest::ConnectRaw(name));
    ASSERT_GE(flooders.back(), 0);
    floods.emplace_back([&, fd = flooders.back()] {
      if (Flood(fd, chatter, stop, sent)) ++cut;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sent < 2000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(StartExchange(name, 1s), kStartAnswer) << "exchange " << i << " during the floods";
  }
  stop = true;
  for (auto& flood : floods) flood.join();
  EXPECT_EQ(cut, 0) << "a peer that is sent nothing is never cut off";
  for (int fd : flooders) {
    EXPECT_FALSE(Closed(fd));
    ::close(fd);
  }
}

TEST(Listener, IdlePeersBeyondTheBoundAreRefusedAndCostNoThreads) {
  constexpr int kConnections = 2000;
  if (!xpctest::RaiseDescriptorLimit(kConnections + 100)) {
    GTEST_SKIP() << "the hard limit on descriptors is below " << kConnections + 100;
  }
  const std::string name = UniqueName("idle");
  auto listener = StartListener(name);
  const pid_t pid = listener->Pid();
  const int threads_before = xpctest::ThreadCount(pid);
  const long rss_before = xpctest::ResidentKiB(pid);

  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = xpctest::ConnectRaw(name);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // The first kMaxPeers are served and stay open; each later one is closed
  // as soon as the listener takes it.
  const int served_want = static_cast<int>(kMaxPeers);
  std::vector<int> served;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    served.clear();
    for (int fd : fds) {
      if (!Closed(fd)) served.push_back(fd);
    }
    if (static_cast<int>(served.size()) <= served_want ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(static_cast<int>(served.size()), served_want);
  ASSERT_TRUE(listener->WaitStdout("open_xpc_listener: event handler\n", served_want));

  const int threads_with_peers = xpctest::ThreadCount(pid);
  const long rss_with_peers = xpctest::ResidentKiB(pid);
  EXPECT_EQ(threads_with_peers, threads_before);
  EXPECT_EQ(Count(listener->Stdout(), "open_xpc_listener: event handler\n"), served_want)
      << "refused peers never reach the handler";
  std::cout << "listener with " << kConnections << " connections (" << served.size()
            << " served): " << threads_with_peers << " threads (" << threads_before
            << " before), VmRSS " << rss_with_peers << " KiB (" << rss_before << " before)\n";
  RecordProperty("listener_threads", threads_with_peers);
  RecordProperty("listener_rss_growth_kib", static_cast<int>(rss_with_peers - rss_before));

  // Full: a newcomer is refused at once, not queued.
  const int newcomer = xpctest::ConnectRaw(name);
  ASSERT_GE(newcomer, 0);
  pollfd end{newcomer, POLLRDHUP, 0};
  EXPECT_EQ(::poll(&end, 1, 1000), 1) << "the newcomer's connection ends within a second";
  EXPECT_TRUE(Closed(newcomer));
  ::close(newcomer);
  // A place comes free when a served peer goes.
  ::close(served.front());
  ASSERT_TRUE(listener->WaitStdout("open_xpc_listener: unexpected XPC event\n"));
  EXPECT_EQ(StartExchange(name, 1s), kStartAnswer);

  for (int fd : fds) {
    if (fd != served.front()) ::close(fd);
  }
}

}  // namespace
}  // namespace qirna::xpc
