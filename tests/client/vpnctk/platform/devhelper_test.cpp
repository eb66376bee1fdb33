// The development helper's XPC side, started as a user would start it: it
// answers the client's start request with its management socket path and a
// password of its own, fresh at each start, and never prints that password.
// A second helper on the same service name or socket path refuses to start
// and leaves the first one's name, socket and password together, also when
// both start at the same instant. Its service is a socket in a directory
// that only root can make: no other user takes the name, and a directory
// that another user could have planted is refused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/vpnctk/platform/devhelper_fixture.h"
#include "tests/support/testing/peer_as.h"

namespace qirna::platform {
namespace {

using xpctest::Child;

TEST_F(DevHelper, RegistersItsOwnJobSoThatTheClientFindsItInPlace) {
  auto helper = Run(
      {"--service", xpctest::UniqueName("devhelper-job"), "--socket", scratch_.PathOf("job.sock")});
  EXPECT_TRUE(std::filesystem::exists(registry_ + "/com.qirna.VPN.Helper.plist"));
  EXPECT_EQ(helper->Stop(), 0);
  EXPECT_NE(helper->Stdout().find("install_helper: success"), std::string::npos)
      << helper->Stdout();
}

TEST_F(DevHelper, AnswersWithItsSocketAndAFreshSecretPassword) {
  const std::string name = xpctest::UniqueName("devhelper");
  std::vector<std::string> passwords;
  for (int run = 0; run < 2; ++run) {
    auto helper = Run({"--service", name, "--socket", scratch_.PathOf("answer.sock")});
    std::string client_out;
    auto info = Start(name, client_out);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->ManagementSocket, scratch_.PathOf("answer.sock"));
    EXPECT_EQ(info->ManagementPassword.size(), 32u);
    EXPECT_EQ(info->ManagementPassword.find_first_of("\n\"\\ "), std::string::npos);
    passwords.push_back(info->ManagementPassword);

    EXPECT_EQ(helper->Stop(), 0) << "SIGTERM ends it cleanly";
    for (const std::string& text : {client_out, helper->Stdout(), helper->Stderr()}) {
      EXPECT_EQ(text.find(info->ManagementPassword), std::string::npos) << text;
    }
  }
  EXPECT_NE(passwords[0], passwords[1]);
}

TEST_F(DevHelper, DefaultsToTheRealServiceAndTheFixedSocketPath) {
  auto helper = Run({});
  std::string client_out;
  auto info = Start("", client_out);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ManagementSocket, "/run/Qirna VPN Client.sock");
  EXPECT_FALSE(info->ManagementPassword.empty());
  EXPECT_NE(helper->Stderr().find("serving com.qirna.VPN.Helper, management socket "
                                  "/run/Qirna VPN Client.sock"),
            std::string::npos)
      << helper->Stderr();

  // The service is a socket in a directory of root's that only root can
  // change, and every user may connect to it.
  struct stat dir {};
  ASSERT_EQ(::lstat(kServiceDir, &dir), 0);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  struct stat socket {};
  ASSERT_EQ(::lstat(kServiceSocket, &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0666u);

  // A helper that stops takes its socket and lock files with it.
  EXPECT_EQ(helper->Stop(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(kServiceDir));
}

// The second helper shares the first one's service name, socket path or
// both. The name is looked at first.
struct SecondCase {
  const char* name;
  bool same_service;
  bool same_socket;
};

// Test names show the case's name, not its bytes.
void PrintTo(const SecondCase& c, std::ostream* os) {
  *os << c.name;
}

class SecondHelper : public DevHelper, public ::testing::WithParamInterface<SecondCase> {};

TEST_P(SecondHelper, RefusesToStartAndLeavesTheFirstWhole) {
  const SecondCase& c = GetParam();
  const std::string dir = registry_ + "/sockets";
  std::filesystem::create_directory(dir);
  const std::string first_service = xpctest::UniqueName("first");
  const std::string first_socket = dir + "/first.sock";
  const std::string second_service = c.same_service ? first_service : xpctest::UniqueName("second");
  const std::string second_socket = c.same_socket ? first_socket : dir + "/second.sock";

  auto first = Run({"--service", first_service, "--socket", first_socket});
  const ino_t socket_file = Inode(first_socket);
  ASSERT_NE(socket_file, 0u);

  auto second = Spawn({"--service", second_service, "--socket", second_socket});
  const auto status = second->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "it exits at once\n" << second->Stderr();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string refusal =
      c.same_service ? "level=fatal msg=\"service " + first_service +
                           " is served by another process: not starting a second helper\""
                     : "level=fatal msg=\"management socket: " + first_socket +
                           " is served by another process\"";
  EXPECT_NE(second->Stderr().find(refusal), std::string::npos) << second->Stderr();
  EXPECT_EQ(second->Stderr().find("serving"), std::string::npos);
  if (!c.same_socket) {
    EXPECT_FALSE(std::filesystem::exists(second_socket)) << "its socket path was not touched";
  }
  if (!c.same_service) {
    EXPECT_LT(xpctest::ConnectRaw(second_service), 0) << "nothing serves its name";
  }

  // The first one's name still hands out the socket and password that go
  // together.
  EXPECT_EQ(Inode(first_socket), socket_file) << "the first one's socket file is the same";
  std::string client_out;
  auto info = Start(first_service, client_out);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ManagementSocket, first_socket);
  EXPECT_TRUE(Authenticates(first_socket, info->ManagementPassword));
}

INSTANTIATE_TEST_SUITE_P(Addresses, SecondHelper,
                         ::testing::Values(SecondCase{"SameService", true, false},
                                           SecondCase{"SameSocket", false, true},
                                           SecondCase{"SameBoth", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a helper killed on the spot leaves (its service socket, its lock
// files) is taken over by the next one.
TEST_F(DevHelper, TakesOverWhatAKilledHelperLeft) {
  auto killed = Run({});
  ::kill(killed->Pid(), SIGKILL);
  killed->Wait();
  ASSERT_TRUE(std::filesystem::is_socket(kServiceSocket));
  EXPECT_LT(xpctest::ConnectRaw("com.qirna.VPN.Helper"), 0) << "nobody listens there";

  auto helper = Run({});
  std::string client_out;
  auto info = Start("", client_out);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(Authenticates(info->ManagementSocket, info->ManagementPassword));
}

// Helpers started at the same instant: one serves, the other exits without
// touching anything of it, whichever wins. Before the helper lock, the
// loser could remove the winner's management socket file on its way out
// (7 times in 50).
TEST_F(DevHelper, HelpersStartedAtTheSameInstantLeaveOneWholeHelper) {
  constexpr int kRounds = 50;
  const std::string refusal =
      "level=fatal msg=\"service com.qirna.VPN.Helper is served by another process: not starting "
      "a second helper\"";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::unique_ptr<Child> pair[2] = {Spawn({}), Spawn({})};
    // The loser ends; the winner says it serves.
    int loser = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (loser < 0 && std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 2 && loser < 0; ++i) {
        if (pair[i]->WaitFor(std::chrono::milliseconds(5))) loser = i;
      }
    }
    ASSERT_GE(loser, 0) << "one of two ends\n" << pair[0]->Stderr() << pair[1]->Stderr();
    Child& winner = *pair[1 - loser];
    ASSERT_TRUE(winner.WaitStderr("msg=\"serving ")) << winner.Stderr();
    const int status = pair[loser]->Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << pair[loser]->Stderr();
    EXPECT_NE(pair[loser]->Stderr().find(refusal), std::string::npos) << pair[loser]->Stderr();

    std::string client_out;
    auto info = Start("", client_out);
    ASSERT_TRUE(info) << info.error().Message();
    ASSERT_TRUE(Authenticates(info->ManagementSocket, info->ManagementPassword))
        << "the winner's management socket file is whole";
    EXPECT_EQ(winner.Stop(), 0);
  }
}

// The attacks of a local user without privileges on the helper's name: the
// abstract socket name of old is no longer the service, and the directory
// of service sockets is root's alone, before the helper starts and after.
// Each returns how many of its attempts succeeded.
int TakeTheNameBeforeTheHelper(const sockaddr_un& service, const sockaddr_un& abstract,
                               int report) {
  char taken = 0;
  // Listening on the abstract name made a helper refuse to start.
  const int squatter = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (::bind(squatter, reinterpret_cast<const sockaddr*>(&abstract), sizeof abstract) != 0 ||
      ::listen(squatter, 1) != 0) {
    taken = 100;  // the attack itself failed: the test would prove nothing
  }
  if (::mkdir(kServiceDir, 0755) == 0) ++taken;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&service), sizeof service) == 0) ++taken;
  if (::write(report, &taken, 1) != 1) return 1;
  // What it holds, it holds until it is killed.
  for (;;) ::pause();
}

int TakeTheNameFromTheHelper(const sockaddr_un& other_service) {
  int taken = 0;
  if (::unlink(kServiceSocket) == 0) ++taken;
  if (::rename(kServiceSocket, "/run/qirna-xpc/moved") == 0) ++taken;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&other_service), sizeof other_service) == 0) {
    ++taken;
  }
  if (::open("/run/qirna-xpc/.com.qirna.VPN.Helper.helper.lock", O_RDONLY) >= 0) ++taken;
  if (::open("/run/qirna-xpc/.com.qirna.VPN.Helper.listener.lock", O_RDONLY) >= 0) ++taken;
  return taken;
}

TEST_F(DevHelper, AnUnprivilegedUserCannotTakeTheName) {
  const sockaddr_un service = SocketAddress(kServiceSocket);
  sockaddr_un abstract{};
  abstract.sun_family = AF_UNIX;
  std::string_view("com.qirna.VPN.Helper")
      .copy(abstract.sun_path + 1, sizeof abstract.sun_path - 2);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  testing::PeerAs before(
      kNobody, [&](int) { return TakeTheNameBeforeTheHelper(service, abstract, report[1]); });
  ::close(report[1]);
  pollfd ready{report[0], POLLIN, 0};
  char taken = -1;
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  ASSERT_EQ(::read(report[0], &taken, 1), 1);
  ::close(report[0]);
  EXPECT_EQ(taken, 0) << "that many attempts succeeded";

  auto helper = Run({});
  std::string client_out;
  auto info = Start("", client_out);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(Authenticates(info->ManagementSocket, info->ManagementPassword));

  const sockaddr_un other = SocketAddress("/run/qirna-xpc/com.qirna.VPN.Other");
  testing::PeerAs after(kNobody, [&](int) { return TakeTheNameFromTheHelper(other); });
  const auto status = after.WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "that many attempts succeeded";
  std::string again_out;
  auto again = Start("", again_out);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->ManagementPassword, info->ManagementPassword) << "the same helper answers";
}

// A directory of service sockets that someone other than root could have
// made or changed (were /run writable by others for a moment): the helper
// refuses to serve there and touches nothing.
struct PlantedCase {
  const char* name;
  void (*plant)();
  const char* record;  // what the refusal says after "service directory /run/qirna-xpc"
};

// Test names show the case's name, not its bytes.
void PrintTo(const PlantedCase& c, std::ostream* os) {
  *os << c.name;
}

class PlantedDirectory : public DevHelper, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedDirectory, IsRefusedAndNothingIsServed) {
  GetParam().plant();
  if (HasFatalFailure()) return;
  auto helper = Spawn({});
  const auto status = helper->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "it exits at once\n" << helper->Stderr();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(helper->Stderr().find(std::string("level=fatal msg=\"service com.qirna.VPN.Helper: "
                                              "service directory /run/qirna-xpc") +
                                  GetParam().record),
            std::string::npos)
      << helper->Stderr();
  EXPECT_FALSE(std::filesystem::exists("/run/Qirna VPN Client.sock"));
  EXPECT_FALSE(std::filesystem::exists("/run/planted/com.qirna.VPN.Helper"));
  EXPECT_FALSE(std::filesystem::exists("/run/planted/.com.qirna.VPN.Helper.helper.lock"));
}

void PlantDirectoryOf(const char* path, uid_t owner, mode_t mode) {
  ASSERT_EQ(::mkdir(path, 0700), 0);
  ASSERT_EQ(::chown(path, owner, owner), 0);
  ASSERT_EQ(::chmod(path, mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, PlantedDirectory,
    ::testing::Values(
        PlantedCase{"OtherUsers", [] { PlantDirectoryOf(kServiceDir, kNobody, 0755); },
                    " is not this user's alone (owner 65534, mode 0755)"},
        PlantedCase{"WritableByAll", [] { PlantDirectoryOf(kServiceDir, 0, 01777); },
                    " is not this user's alone (owner 0, mode 1777)"},
        PlantedCase{"WritableByItsGroup", [] { PlantDirectoryOf(kServiceDir, 0, 0775); },
                    " is not this user's alone (owner 0, mode 0775)"},
        PlantedCase{"LinkToAnotherUsersDirectory",
                    [] {
                      PlantDirectoryOf("/run/planted", kNobody, 0755);
                      ASSERT_EQ(::symlink("/run/planted", kServiceDir), 0);
                    },
                    " is a symbolic link"},
        PlantedCase{"File",
                    [] {
                      const int fd = ::open(kServiceDir, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                      ASSERT_GE(fd, 0);
                      ::close(fd);
                    },
                    " is not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A socket file left by a helper that has gone is taken over.
TEST_F(DevHelper, ReplacesAStaleSocketFile) {
  const std::string path = registry_ + "/stale.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays, nobody listens
  ASSERT_TRUE(std::filesystem::is_socket(path));

  const std::string service = xpctest::UniqueName("stale");
  auto helper = Run({"--service", service, "--socket", path});
  std::string client_out;
  auto info = Start(service, client_out);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(Authenticates(path, info->ManagementPassword));
}

TEST(DevHelperOptions, UnknownOptionOrMissingValueIsAUsageError) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{kHelper, "--bogus"},
                                               {kHelper, "--service"},
                                               {kHelper, "--socket="},
                                               {kHelper, "extra"}}) {
    Child child(argv);
    ASSERT_TRUE(child.WaitStderr("usage: qirna-dev-helper")) << argv[1];
    int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << argv[1];
    EXPECT_EQ(WEXITSTATUS(status), 2) << argv[1];
  }
}

}  // namespace
}  // namespace qirna::platform
