// Who is on the other end of a UNIX-domain socket: root and non-root peers
// (listening or connecting), and every descriptor that has no such peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/peercred/peercred.h"

namespace qirna::peercred {
namespace {

// The one message Get returns for every descriptor in the failure table below, whatever kind of
// descriptor it is.
constexpr const char* kError = "getsockopt: unable to get LOCAL_PEERCRED";

// An abstract-namespace address private to this test process.
struct Address {
  // addr is value-initialised, so sun_path[0] is zero, which places the name in the abstract
  // namespace: no file is created and nothing needs unlinking. len counts the header, that zero
  // byte and the name, with no terminator. The pid and tag keep concurrent runs and cases apart.
  explicit Address(const std::string& tag) {
    addr.sun_family = AF_UNIX;
    const std::string name = "qirna-peercred-test-" + std::to_string(::getpid()) + "-" + tag;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
  sockaddr_un addr{};
  socklen_t len;
};

// Returns -1 if any step fails. Datagram sockets are bound but never listen.
int Listen(const Address& a, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_UNIX, type, 0);
  if (fd < 0 || ::bind(fd, a.get(), a.len) != 0) return -1;
  if (type != SOCK_DGRAM && ::listen(fd, 4) != 0) return -1;
  return fd;
}

int Connect(const Address& a, int type = SOCK_STREAM) {
  const int fd = ::socket(AF_UNIX, type, 0);
  if (fd < 0 || ::connect(fd, a.get(), a.len) != 0) return -1;
  return fd;
}

// Both ends of a connection made by root in this process must report uid 0, gid 0 and pid 0, and
// count as admin.
TEST(PeerCred, RootListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listener must run as uid 0";
  const Address a("root");
  const int listener = Listen(a);
  ASSERT_GE(listener, 0);
  const int client = Connect(a);
  ASSERT_GE(client, 0);
  // The pending connection waits in the backlog of 4, so accepting after connect does not block.
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  for (int fd : {client, server}) {
    const auto cred = Get(fd);
    ASSERT_TRUE(cred.has_value()) << cred.error().Message();
    EXPECT_EQ(cred->Uid, 0);
    EXPECT_EQ(cred->Gid, 0);
    EXPECT_EQ(cred->Pid, 0);
    EXPECT_TRUE(cred->IsAdmin());
  }
  // The query leaves the socket as it was: it still carries data.
  ASSERT_EQ(::write(client, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(server, &c, 1), 1);
  for (int fd : {client, server, listener}) ::close(fd);
}

// The peer is a child that drops to uid before it listens or connects.
TEST(PeerCred, NonRootPeer) {
  // The child clears its supplementary groups and sets gid and uid to c.uid before opening its
  // socket. The ready pipe tells the parent the socket exists. The done pipe keeps the child, and
  // so its socket, alive until the parent has queried.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer under another uid";
  struct Case {
    const char* name;
    std::uint32_t uid;
    bool child_listens;
  };
  const Case cases[] = {
      {"listener as nobody", 65534, true},
      {"connecting peer as nobody", 65534, false},
      {"uid above 2^31 is widened without sign", 4294967294u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding the role to the uid gives each case its own abstract name.
    const Address a(std::to_string(c.uid) + (c.child_listens ? "l" : "c"));
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // When the child connects, the parent must already be listening before the fork.
    const int listener = c.child_listens ? -1 : Listen(a);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit codes 2 and 3 separate a failed id change from a failed socket in the wait status.
      if (::setgroups(0, nullptr) != 0 || ::setgid(c.uid) != 0 || ::setuid(c.uid) != 0) ::_exit(2);
      const int fd = c.child_listens ? Listen(a) : Connect(a);
      if (fd < 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      char b;
      (void)!::read(done[0], &b, 1);  // keep the socket open until the parent has asked
      ::_exit(0);
    }
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the child could not set up its socket";
    const int fd = c.child_listens ? Connect(a) : ::accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    const auto cred = Get(fd);
    ASSERT_TRUE(cred.has_value()) << cred.error().Message();
    // 4294967294 must come back as that positive int64 value, not as a negative number.
    EXPECT_EQ(cred->Uid, static_cast<std::int64_t>(c.uid));
    EXPECT_EQ(cred->Gid, 0);
    EXPECT_EQ(cred->Pid, 0);
    EXPECT_FALSE(cred->IsAdmin());
    (void)!::write(done[1], "d", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int f : {fd, listener, ready[0], ready[1], done[0], done[1]}) {
      if (f >= 0) ::close(f);
    }
  }
}

// Both ends of a socketpair belong to this process, so the uid must be this process's effective
// uid.
TEST(PeerCred, SocketPairPeerIsThisProcess) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const auto cred = Get(sv[0]);
  ASSERT_TRUE(cred.has_value()) << cred.error().Message();
  EXPECT_EQ(cred->Uid, static_cast<std::int64_t>(::geteuid()));
  EXPECT_EQ(cred->IsAdmin(), ::geteuid() == 0);
  ::close(sv[0]);
  ::close(sv[1]);
}

// Each case returns a descriptor to query (and keeps whatever else it needs
// open in `keep`).
TEST(PeerCred, NoPeerCredentialsFail) {
  struct Case {
    const char* name;
    std::function<int(std::vector<int>& keep)> open;
  };
  const Case cases[] = {
      {"regular file", [](auto&) { return ::open("/proc/self/exe", O_RDONLY); }},
      {"closed descriptor",
       [](auto&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ::close(fd);
         return fd;
       }},
      {"negative descriptor", [](auto&) { return -1; }},
      {"pipe",
       [](auto& keep) {
         int p[2];
         if (::pipe(p) != 0) return -1;
         keep.push_back(p[1]);
         return p[0];
       }},
      {"unconnected UNIX socket", [](auto&) { return ::socket(AF_UNIX, SOCK_STREAM, 0); }},
      // The kernel answers for a listening socket with the listener's own ids.
      {"listening UNIX socket", [](auto&) { return Listen(Address("listening")); }},
      // A connected datagram socket has a peer address but no credentials.
      {"connected UNIX datagram socket",
       [](auto& keep) {
         const Address a("dgram");
         keep.push_back(Listen(a, SOCK_DGRAM));
         return Connect(a, SOCK_DGRAM);
       }},
      {"connected TCP socket on loopback",
       [](auto& keep) {
         // Binding to port 0 picks a free port, and getsockname writes it back into in for the
         // connect.
         const int l = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in in{};
         in.sin_family = AF_INET;
         in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t len = sizeof in;
         if (::bind(l, reinterpret_cast<sockaddr*>(&in), len) != 0 || ::listen(l, 1) != 0 ||
             ::getsockname(l, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
           return -1;
         }
         keep.push_back(l);
         const int c = ::socket(AF_INET, SOCK_STREAM, 0);
         if (::connect(c, reinterpret_cast<sockaddr*>(&in), len) != 0) return -1;
         keep.push_back(::accept(l, nullptr, nullptr));
         return c;
       }},
      {"UDP socket", [](auto&) { return ::socket(AF_INET, SOCK_DGRAM, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> keep;
    const int fd = c.open(keep);
    // Only these two cases mean to return an invalid descriptor, so only they skip the set-up
    // check.
    if (std::string(c.name) != "closed descriptor" &&
        std::string(c.name) != "negative descriptor") {
      ASSERT_GE(fd, 0) << "could not set up the case";
    }
    const auto cred = Get(fd);
    // The streamed message is evaluated only when the assertion fails, that is, when cred has a
    // value, so cred->Uid is read only then.
    ASSERT_FALSE(cred.has_value()) << "uid " << cred->Uid;
    EXPECT_EQ(cred.error().Message(), kError);
    if (fd >= 0) ::close(fd);
    for (int k : keep) ::close(k);
  }
}

}  // namespace
}  // namespace qirna::peercred
