// The development helper's XPC side against hostile local peers, each a
// process of user 65534 (nobody), as a user without privileges would attack
// the helper that root runs: floods of the largest packets do not hold up
// another client's start exchange, a peer that shuts its writing side after
// its request still gets its answer, and the trace line that describes each
// packet stays short whatever the packet.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "stand-ins/xpc/wire.h"
#include "tests/client/vpnctk/platform/devhelper_fixture.h"
#include "tests/support/testing/peer_as.h"

namespace qirna::platform {
namespace {

using namespace std::chrono_literals;
using testing::PeerAs;
using xpctest::Count;

constexpr std::string_view kStartRequest = R"({"reply":true,"body":{"type":1,"version":"v"}})";
constexpr std::string_view kEventLine = "open_xpc_listener: XPC event: ";

// A connection to the helper's service; -1 when there is none.
int Dial(const sockaddr_un& service) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&service), sizeof service) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends `packet` as fast as the helper takes it, for ever, counting each
// packet sent; connects again when the connection ends.
int Flood(const sockaddr_un& service, std::string_view packet, std::atomic<std::uint64_t>& sent) {
  int fd = -1;
  for (;;) {
    if (fd < 0 && (fd = Dial(service)) < 0) {
      ::poll(nullptr, 0, 10);
      continue;
    }
    if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(packet.size())) {
      sent.fetch_add(1, std::memory_order_relaxed);
    } else if (errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }
}

// The largest packet with as many distinct keys as fit: each key costs the
// decoder a search of the keys before it, were they kept in a list.
std::string ManyKeysPacket() {
  std::string packet = R"({"reply":false,"body":{)";
  for (int i = 0;; ++i) {
    const std::string member = (i ? "," : "") + ("\"" + std::to_string(i) + "\":0");
    if (packet.size() + member.size() + 2 > xpc::wire::kMaxPacketSize) break;
    packet += member;
  }
  return packet + "}}";
}

// The largest message the helper takes whole: as many keys as a message
// may have, with long strings.
std::string LargeValuesPacket() {
  std::string packet = R"({"reply":false,"body":{)";
  for (std::size_t i = 0; i < xpc::wire::kMaxKeys; ++i) {
    packet += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
  }
  packet += "}}";
  // The room left, shared out among the values.
  const std::size_t room = xpc::wire::kMaxPacketSize - packet.size();
  for (std::size_t i = 0, at = 0; i < xpc::wire::kMaxKeys; ++i) {
    at = packet.find(":\"\"", at) + 2;
    const std::size_t length =
        room / xpc::wire::kMaxKeys + (i == 0 ? room % xpc::wire::kMaxKeys : 0);
    packet.insert(at, length, 'x');
    at += length;
  }
  return packet;
}

struct FloodCase {
  const char* name;
  std::string (*packet)();
};

// Test names show the case's name, not its bytes.
void PrintTo(const FloodCase& c, std::ostream* os) {
  *os << c.name;
}

class FloodingPeers : public DevHelper, public ::testing::WithParamInterface<FloodCase> {};

// 32 peers send the largest packets as fast as they can; meanwhile the
// client's start exchange, as the client makes it, is answered at once: the
// median of 15 exchanges within 100 ms (one peer's packets used to hold the
// helper's one loop thread for 200 ms each, and the exchange took 12 s).
// Each exchange is answered at all, or the test hangs: the client waits
// without a time-out.
TEST_P(FloodingPeers, DoNotHoldUpAStartExchange) {
  constexpr int kPeers = 32;
  constexpr int kExchanges = 15;
  const std::string packet = GetParam().packet();
  ASSERT_LE(packet.size(), xpc::wire::kMaxPacketSize);
  ASSERT_GT(packet.size(), xpc::wire::kMaxPacketSize - 64);
  auto helper = Run({});

  // Counted by the peers, read here: shared with the forked processes.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto& sent = *new (shared) std::atomic<std::uint64_t>(0);
  const sockaddr_un service = SocketAddress(kServiceSocket);
  std::vector<std::unique_ptr<PeerAs>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(
        std::make_unique<PeerAs>(kNobody, [&](int) { return Flood(service, packet, sent); }));
  }
  // Under way: every peer has had its turn several times.
  ASSERT_TRUE(xpctest::Eventually([&] { return sent.load() >= 8 * kPeers; }, 30s))
      << sent.load() << " packets sent";

  const std::uint64_t sent_before = sent.load();
  std::vector<double> ms;
  for (int i = 0; i < kExchanges; ++i) {
    std::string client_out;
    const auto start = std::chrono::steady_clock::now();
    auto info = Start("", client_out);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    ASSERT_TRUE(info) << info.error().Message() << "\n" << client_out;
    EXPECT_EQ(info->ManagementSocket, "/run/Qirna VPN Client.sock");
  }
  const std::uint64_t sent_during = sent.load() - sent_before;
  for (const auto& peer : peers) {
    EXPECT_FALSE(peer->WaitFor(0ms)) << "a flooding peer ended";
  }
  peers.clear();

  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::ostringstream all;
  for (double m : ms) all << " " << m;
  std::cout << GetParam().name << ": " << kPeers << " peers sent " << sent_during << " packets of "
            << packet.size() << " bytes during " << kExchanges
            << " exchanges; exchange ms:" << all.str() << "; median " << median << ", max "
            << sorted.back() << "\n";
  RecordProperty("median_exchange_us", static_cast<int>(median * 1000));
  RecordProperty("max_exchange_us", static_cast<int>(sorted.back() * 1000));
  EXPECT_GE(sent_during, static_cast<std::uint64_t>(kPeers)) << "the flood went on meanwhile";
  EXPECT_LE(median, 100.0) << "exchange ms:" << all.str();
  EXPECT_TRUE(helper->WaitStdout(std::string(kEventLine), 1, 1s));
  ::munmap(shared, sizeof(std::atomic<std::uint64_t>));
}

INSTANTIATE_TEST_SUITE_P(Packets, FloodingPeers,
                         ::testing::Values(FloodCase{"ManyKeys", ManyKeysPacket},
                                           FloodCase{"LargeValues", LargeValuesPacket}),
                         [](const auto& info) { return std::string(info.param.name); });

// Start exchanges of a peer that shuts its writing side right after its
// request, each on a connection of its own: how many were answered, and the
// connection then ended.
int HalfClosedExchanges(const sockaddr_un& service, int count) {
  static constexpr std::string_view kAnswer = R"({"reply":false,"body":{"type":2,)";
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = Dial(service);
    if (fd < 0) continue;
    char buf[1024];
    if (::send(fd, kStartRequest.data(), kStartRequest.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(kStartRequest.size()) &&
        ::shutdown(fd, SHUT_WR) == 0) {
      pollfd p{fd, POLLIN, 0};
      const ssize_t n = ::poll(&p, 1, 10'000) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
      const bool answer = n >= static_cast<ssize_t>(kAnswer.size()) &&
                          std::memcmp(buf, kAnswer.data(), kAnswer.size()) == 0;
      const bool ended = ::poll(&p, 1, 10'000) == 1 && ::recv(fd, buf, sizeof buf, 0) == 0;
      if (answer && ended) ++answered;
    }
    ::close(fd);
  }
  return answered;
}

TEST_F(DevHelper, PeerThatShutsItsWritingSideIsAnsweredThenClosed) {
  constexpr int kExchanges = 100;
  auto helper = Run({});
  const sockaddr_un service = SocketAddress(kServiceSocket);
  PeerAs peer(kNobody, [&](int) { return HalfClosedExchanges(service, kExchanges); });
  const auto status = peer.WaitFor(60s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), kExchanges) << "exchanges answered, then closed";
  // The helper's handler heard of each connection's end.
  EXPECT_TRUE(helper->WaitStdout("open_xpc_listener: unexpected XPC event\n", kExchanges));
}

// Sends `count` packets on one connection, then closes it.
int SendPackets(const sockaddr_un& service, std::string_view packet, int count) {
  const int fd = Dial(service);
  if (fd < 0) return 1;
  for (int i = 0; i < count; ++i) {
    if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size()))
      return 2;
  }
  ::close(fd);
  return 0;
}

// The description of every packet is traced, and a description grows with
// its packet: each trace line is cut to 512 bytes, then "...", so that a
// peer cannot grow the helper's output faster than by a few hundred bytes a
// packet (it grew by four times what was sent).
TEST_F(DevHelper, TraceLinesAreCutToTheirBound) {
  constexpr int kPackets = 200;
  const std::string pad(60 * 1024, '\x01');  // four bytes in a description each
  const std::string packet = R"({"reply":false,"body":{"pad":")" + std::string("\\u0001") +
                             std::string(pad.size() - 1, 'x') + R"("}})";
  ASSERT_LE(packet.size(), xpc::wire::kMaxPacketSize);
  auto helper = Run({});
  const std::size_t before = helper->Stdout().size();

  const sockaddr_un service = SocketAddress(kServiceSocket);
  PeerAs peer(kNobody, [&](int) { return SendPackets(service, packet, kPackets); });
  const auto status = peer.WaitFor(60s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string line_start =
      std::string(kEventLine) +
      R"(<dictionary: { count = 1, contents = "pad" => <string: "\x01xxxxxxxx)";
  ASSERT_TRUE(helper->WaitStdout(line_start, kPackets, 30s)) << Count(helper->Stdout(), line_start);

  const std::string out = helper->Stdout();
  // The line as the description begins, cut.
  const std::string whole = line_start + std::string(pad.size(), 'x');
  const std::string cut = whole.substr(0, 512) + "...\n";
  EXPECT_EQ(Count(out, cut), kPackets);
  std::size_t longest = 0;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    longest = std::max(longest, end - at);
  }
  EXPECT_EQ(longest, 515u) << "512 bytes and \"...\"";
  const std::size_t grown = out.size() - before;
  EXPECT_LT(grown, kPackets * 600u) << "for " << kPackets * packet.size() << " bytes sent";
}

}  // namespace
}  // namespace qirna::platform
