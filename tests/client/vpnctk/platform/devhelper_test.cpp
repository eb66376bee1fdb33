// The development helper's XPC side, started as a user would start it: it
// answers the client's start request with its management socket path and a
// password of its own, fresh at each start, and never prints that password.
// A second helper on the same service name or socket path refuses to start
// and leaves the first one's name, socket and password together.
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
#include <vector>

#include <gtest/gtest.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/platform.h"
#include "client/vpnctk/platform/platform_linux.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/output_capture.h"
#include "tests/support/testing/scratch_dir.h"
#include "tests/support/xpc/harness.h"

namespace qirna::platform {
namespace {

using qirna::testing::LogCapture;
using qirna::testing::OutputCapture;
using xpctest::Child;

constexpr const char* kHelper = DEV_HELPER;

class DevHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root helper: needs euid 0";
  }

  std::unique_ptr<Child> Run(std::vector<std::string> options) {
    auto child = Spawn(std::move(options));
    EXPECT_TRUE(child->WaitStderr("msg=\"serving ")) << child->Stderr();
    return child;
  }

  // Started, not waited for.
  std::unique_ptr<Child> Spawn(std::vector<std::string> options) {
    options.insert(options.begin(), kHelper);
    // Its own job goes to a registry of the test's, never the system's.
    options.push_back("--launchd-registry=" + registry_);
    return std::make_unique<Child>(options);
  }

  // One start exchange, its output kept away from the test's own.
  Result<StartInfo> Start(const std::string& name, std::string& out) {
    LogCapture log;
    OutputCapture capture;
    auto info = name.empty() ? StartHelper() : detail::startHelper(name);
    close_xpc();
    out = capture.Stop() + log.Stop();
    return info;
  }

  const qirna::testing::ScratchDir scratch_;
  const std::string registry_ = scratch_.Path();
};

TEST_F(DevHelper, RegistersItsOwnJobSoThatTheClientFindsItInPlace) {
  auto helper = Run(
      {"--service", xpctest::UniqueName("devhelper-job"), "--socket=/tmp/qirna-dev-test-job.sock"});
  EXPECT_TRUE(std::filesystem::exists(registry_ + "/com.qirna.VPN.Helper.plist"));
  EXPECT_EQ(helper->Stop(), 0);
  EXPECT_NE(helper->Stdout().find("install_helper: success"), std::string::npos)
      << helper->Stdout();
}

TEST_F(DevHelper, AnswersWithItsSocketAndAFreshSecretPassword) {
  const std::string name = xpctest::UniqueName("devhelper");
  std::vector<std::string> passwords;
  for (int run = 0; run < 2; ++run) {
    auto helper = Run({"--service", name, "--socket=/tmp/qirna-dev-test.sock"});
    std::string client_out;
    auto info = Start(name, client_out);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->ManagementSocket, "/tmp/qirna-dev-test.sock");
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
}

// Authenticates on the management socket at `path` as the client would:
// whether the helper there accepts `password`.
bool Authenticates(const std::string& path, const std::string& password) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = R"({"method":"VPNAuth.Auth","params":[{"password":")" + password +
                                R"("}],"id":0})"
                                "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply.find(R"("success":true)") != std::string::npos;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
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

// A name held by a socket that answers nobody (bound, never listening) is
// found out only when the listener's bind fails: the helper then removes
// the socket it has just made and refuses all the same.
TEST_F(DevHelper, NameHeldWithoutAListenerIsRefusedToo) {
  const std::string service = xpctest::UniqueName("held");
  const int holder = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  service.copy(addr.sun_path + 1, sizeof addr.sun_path - 2);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr),
                   offsetof(sockaddr_un, sun_path) + 1 + service.size()),
            0);
  const std::string path = registry_ + "/held.sock";
  auto helper = Spawn({"--service", service, "--socket", path});
  const auto status = helper->WaitFor(std::chrono::seconds(5));
  ::close(holder);
  ASSERT_TRUE(status) << helper->Stderr();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(helper->Stderr().find("service " + service +
                                  " is served by another process: not starting a second helper"),
            std::string::npos)
      << helper->Stderr();
  EXPECT_FALSE(std::filesystem::exists(path));
}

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
