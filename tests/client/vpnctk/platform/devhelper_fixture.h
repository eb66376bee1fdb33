// What the tests of the development helper share: the helper binary started
// as a user would start it, as root, in a private /run of the test case's
// own, so that it serves the real service name and the fixed management
// socket path without meeting another run of the suite; one start exchange
// as the client makes it; and the management socket's authentication.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/platform.h"
#include "client/vpnctk/platform/platform_linux.h"
#include "tests/support/netns.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/output_capture.h"
#include "tests/support/testing/scratch_dir.h"
#include "tests/support/xpc/harness.h"

namespace qirna::platform {

inline constexpr const char* kHelper = DEV_HELPER;
inline constexpr const char* kServiceDir = "/run/qirna-xpc";
inline constexpr const char* kServiceSocket = "/run/qirna-xpc/com.qirna.VPN.Helper";
inline constexpr uid_t kNobody = 65534;

class DevHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root helper: needs euid 0";
    // This thread, and the helpers and peers it starts, see a /run of their
    // own: the real service name and socket path are the case's.
    qirna::testing::EnterPrivateMounts({"/run"});
  }

  // Started and serving.
  std::unique_ptr<xpctest::Child> Run(std::vector<std::string> options) {
    auto child = Spawn(std::move(options));
    EXPECT_TRUE(child->WaitStderr("msg=\"serving ")) << child->Stderr();
    return child;
  }

  // Started, not waited for.
  std::unique_ptr<xpctest::Child> Spawn(std::vector<std::string> options) {
    options.insert(options.begin(), kHelper);
    // Its own job goes to a registry of the test's, never the system's.
    options.push_back("--launchd-registry=" + registry_);
    return std::make_unique<xpctest::Child>(options);
  }

  // One start exchange on the service `name` ("": the helper's, as the
  // client makes it), its output kept away from the test's own.
  Result<StartInfo> Start(const std::string& name, std::string& out) {
    qirna::testing::LogCapture log;
    qirna::testing::OutputCapture capture;
    auto info = name.empty() ? StartHelper() : detail::startHelper(name);
    close_xpc();
    out = capture.Stop() + log.Stop();
    return info;
  }

  const qirna::testing::ScratchDir scratch_;
  const std::string registry_ = scratch_.Path();
};

// Authenticates on the management socket at `path` as the client would:
// whether the helper there accepts `password`.
inline bool Authenticates(const std::string& path, const std::string& password) {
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

inline ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The address of a socket path, made before a process forks.
inline sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace qirna::platform
