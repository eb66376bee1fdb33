// rpc::NewClient at a temporary socket path: dial failures with their
// records, the 5-second limit through a shorter one, and the peer check
// (root listeners accepted, others refused with nothing written).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "client/vpnctk/agent/agent.h"
#include "client/vpnctk/rpc/client.h"
#include "tests/client/vpnctk/rpc/scripted_peer.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::rpc {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScriptedPeer;

// A listening socket at `path`; -1 on failure.
int Listen(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class DialTest : public ::testing::Test {
 protected:
  Endpoint At(std::chrono::nanoseconds timeout = kConnectTimeout) {
    return Endpoint{path_, timeout};
  }

  LogCapture log_;
  const testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.Path();
  const std::string path_ = scratch_.PathOf("mgmt.sock");
};

TEST_F(DialTest, DefaultEndpointIsTheFixedPath) {
  EXPECT_EQ(agent::DefaultEndpoint().Path, "/run/Qirna VPN Client.sock");
  EXPECT_EQ(agent::DefaultEndpoint().Timeout, std::chrono::seconds(5));
}

TEST_F(DialTest, NoListener) {
  struct Case {
    const char* name;
    bool stale_file;  // a socket file that nobody listens on any more
    const char* reason;
  } cases[] = {
      {"no socket file", false, "connect: no such file or directory"},
      {"nobody listening", true, "connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stale_file) ::close(Listen(path_, 1));
    auto client = NewClient(Context{}, At());
    ASSERT_FALSE(client);
    const std::string want = "dial unix " + path_ + ": " + c.reason;
    EXPECT_EQ(client.error().Message(), want);
    const std::string log = log_.Text();
    EXPECT_NE(log.find("level=error msg=\"error dialing: " + want + "\""), std::string::npos)
        << log;
    std::filesystem::remove(path_);
  }
}

// A listener whose queue is full: the one attempt gives up after the
// time-out (shortened here) with "i/o timeout".
TEST_F(DialTest, TimeOutWhileTheQueueIsFull) {
  const int listener = Listen(path_, 0);
  ASSERT_GE(listener, 0);
  auto first = NewClient(Context{}, At(2s));  // fills the queue of one
  const auto start = std::chrono::steady_clock::now();
  auto second = NewClient(Context{}, At(200ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "dial unix " + path_ + ": i/o timeout");
  EXPECT_GE(waited, 200ms);
  if (first) first->reset();
  ::close(listener);
}

TEST_F(DialTest, RootPeerIsAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a listener running as root";
  const int listener = Listen(path_, 1);
  ASSERT_GE(listener, 0);
  auto client = NewClient(Context{}, At());
  ASSERT_TRUE(client) << client.error().Message();
  ScriptedPeer peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ::close(listener);
  auto auth = std::async(std::launch::async, [&] { return (*client)->Authenticate("pw"); });
  EXPECT_EQ(peer.ReadRequest(),
            "{\"method\":\"VPNAuth.Auth\",\"params\":[{\"password\":\"pw\"}],\"id\":0}\n");
  peer.Reply(0, R"({"success":true})");
  EXPECT_TRUE(auth.get());
  client->reset();
}

// A listener running as uid 65534: refused with nothing written, and the
// socket is closed (the listener reads end of stream).
TEST_F(DialTest, NonRootPeerIsRefusedWithNothingWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Drops to nobody before listening: the peer credentials are the
    // listener's at listen time.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    const int listener = Listen(path_, 1);
    if (listener < 0) _exit(3);
    char ok = 'y';
    if (::write(ready[1], &ok, 1) != 1) _exit(4);
    const int conn = ::accept(listener, nullptr, nullptr);
    long total = 0;
    char buf[256];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
    if (::write(report[1], &total, sizeof total) != sizeof total) _exit(5);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);

  auto client = NewClient(Context{}, At());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "RPC client peer is not privileged");
  EXPECT_NE(log_.Text().find("level=warning msg=\"remote UNIX peer is not running as a privileged "
                             "user!\""),
            std::string::npos)
      << log_.Text();

  long total = -1;
  ASSERT_EQ(::read(report[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  EXPECT_EQ(total, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(report[0]);
}

}  // namespace
}  // namespace qirna::rpc
