// The development helper's XPC side, started as a user would start it: it
// answers the client's start request with its management socket path and a
// password of its own, fresh at each start, and never prints that password.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/platform.h"
#include "tests/xpc/harness.h"

namespace qirna::platform {
namespace {

using xpctest::CaptureLog;
using xpctest::CaptureStdout;
using xpctest::Child;

constexpr const char* kHelper = DEV_HELPER;

class DevHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping before mkdtemp leaves registry_ empty, so TearDown then has nothing to remove.
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root helper: needs euid 0";
    // mkdtemp overwrites the six X's in place, so the template must be a writable array, not a
    // string literal.
    char tmpl[] = "/tmp/devhelper-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    registry_ = tmpl;
  }
  void TearDown() override {
    if (!registry_.empty()) std::filesystem::remove_all(registry_);
  }

  // Puts the helper path first as argv[0] and the test's registry option last. It then waits for
  // the "serving" line on stderr, so callers only talk to a helper that is already listening; a
  // missed wait is an EXPECT, so the child is still returned and stopped.
  std::unique_ptr<Child> Run(std::vector<std::string> options) {
    options.insert(options.begin(), kHelper);
    // Its own job goes to a registry of the test's, never the system's.
    options.push_back("--launchd-registry=" + registry_);
    auto child = std::make_unique<Child>(options);
    EXPECT_TRUE(child->WaitStderr("msg=\"serving ")) << child->Stderr();
    return child;
  }

  // One start exchange, its output kept away from the test's own.
  Result<StartInfo> Start(const std::string& name, std::string& out) {
    CaptureLog log;
    CaptureStdout capture;
    // An empty name goes through StartHelper, which the default-service test relies on; any other
    // name goes through startHelper with that name.
    auto info = name.empty() ? StartHelper() : startHelper(name);
    // close_xpc runs while the captures are still active, so anything it prints is also checked
    // for the password.
    close_xpc();
    // Client stdout and the captured log are joined into one string, which the password test
    // searches.
    out = capture.Stop() + log.Stop();
    return info;
  }

  std::string registry_;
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
  // Both runs reuse the same service name, so the comparison after the loop shows the password
  // changes with each start rather than each name.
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
    // The password must appear in none of the three outputs: the client's, the helper's stdout and
    // the helper's stderr.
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

// The four cases are an unknown flag, --service without a value, --socket with an empty value and
// a stray positional argument. This test has no root check, and argv[1] in each message names the
// failing case.
TEST(DevHelperOptions, UnknownOptionOrMissingValueIsAUsageError) {
  for (const std::vector<std::string>& argv : {std::vector<std::string>{kHelper, "--bogus"},
                                               {kHelper, "--service"},
                                               {kHelper, "--socket="},
                                               {kHelper, "extra"}}) {
    Child child(argv);
    ASSERT_TRUE(child.WaitStderr("usage: qirna-dev-helper")) << argv[1];
    int status = child.Wait();
    // Checking WIFEXITED first keeps a death by signal from being read as an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << argv[1];
    EXPECT_EQ(WEXITSTATUS(status), 2) << argv[1];
  }
}

}  // namespace
}  // namespace qirna::platform
