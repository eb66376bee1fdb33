// platform::detail::startHelper's reading of the native result text, with a
// stand-in for open_xpc_connection; the callback entry point; the fixed
// socket path.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/platform.h"
#include "client/vpnctk/platform/platform_linux.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/xpc/harness.h"

namespace qirna::platform {
namespace {

// What the fake native call returns (none: null), and what it was given.
std::optional<std::string> g_result;
// Arguments of the last fakeOpen call, checked after each startHelper run to see the service name
// and client version it passed on.
std::string g_name, g_version;

// Returns a strdup'd copy of g_result, a malloc'd buffer the caller may free, or null when
// g_result is empty, which the Null case relies on.
char* fakeOpen(const char* name, const char* version) {
  g_name = name;
  g_version = version;
  if (!g_result) return nullptr;
  return ::strdup(g_result->c_str());
}

// One form the native result text can take: text is what fakeOpen returns, and socket and password
// are the expected split when error is null.
struct TextCase {
  const char* name;
  std::optional<std::string> text;
  const char* error;  // null: success
  std::string socket, password;
  bool logged;  // the socket-path record was written
};

// Test names show the case's name, not its bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class StartResult : public ::testing::TestWithParam<TextCase> {};

TEST_P(StartResult, SplitsAtLineFeeds) {
  const TextCase& c = GetParam();
  g_result = c.text;
  qirna::testing::LogCapture log(/*terminal=*/true);
  // startHelper is handed fakeOpen in place of the native call, so these cases exercise only how
  // it splits the returned text.
  auto info = detail::startHelper("com.qirna.VPN.Helper", fakeOpen);
  const std::string records = log.Stop();
  EXPECT_EQ(g_name, "com.qirna.VPN.Helper");
  EXPECT_EQ(g_version, "1.0.6-git+6c1641");
  // A null error means the text must split into exactly two pieces at one line feed;
  // "/run/x.sock\nsecret" gives socket "/run/x.sock" and password "secret", while a third piece
  // (ThreePieces, TrailingLineFeed) is rejected.
  if (c.error) {
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(), c.error);
  } else {
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->ManagementSocket, c.socket);
    EXPECT_EQ(info->ManagementPassword, c.password);
  }
  // The socket-path record is written once the text splits into two pieces, even when the socket
  // then fails as empty (LoneLineFeed, EmptySocket); texts rejected before splitting log nothing.
  if (c.logged) {
    EXPECT_NE(records.find(" INFO\x1b[0m \x1b[36mplatform_linux:\x1b[0m helper RPC socket path: " +
                           c.socket + "\n"),
              std::string::npos)
        << records;
  } else {
    EXPECT_EQ(records, "");
  }
  // The password must never reach the log, even when the socket-path record is written.
  if (!c.password.empty()) {
    EXPECT_EQ(records.find(c.password), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StartResult,
    ::testing::Values(
        TextCase{"SocketAndPassword", "/run/x.sock\nsecret", nullptr, "/run/x.sock", "secret",
                 true},
        TextCase{"EmptyPassword", "/run/x.sock\n", nullptr, "/run/x.sock", "", true},
        TextCase{"LoneLineFeed", "\n", "invalid UNIX socket path", "", "", true},
        TextCase{"EmptySocket", "\nsecret", "invalid UNIX socket path", "", "secret", true},
        TextCase{"Null", std::nullopt, "invalid XPC open result", "", "", false},
        TextCase{"EmptyText", "", "invalid XPC open result", "", "", false},
        TextCase{"NoLineFeed", "/run/x.sock", "invalid XPC open result", "", "", false},
        TextCase{"ThreePieces", "/run/x.sock\nsec\nret", "invalid XPC open result", "", "", false},
        TextCase{"TrailingLineFeed", "/run/x.sock\nsecret\n", "invalid XPC open result", "", "",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// String() shows the socket but replaces the password with a fixed marker, so a logged StartInfo
// never carries it.
TEST(StartInfo, TextFormHidesThePassword) {
  StartInfo info{"/run/x.sock", "secret"};
  EXPECT_EQ(info.String(), "&{/run/x.sock <redacted>}");
}

// The path is fixed whatever a helper reported; RPCSocketPath still returns a result that can
// fail, hence the ASSERT.
TEST(RPCSocketPath, IsFixed) {
  auto path = RPCSocketPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/run/Qirna VPN Client.sock");
}

TEST(HelperCallback, IsAPlainExportedSymbolThatLogsOneInfoLine) {
  // dlsym with RTLD_DEFAULT searches the global symbols by this unmangled name, so finding it and
  // matching &helperCallback shows the entry point is exported without C++ name mangling.
  auto* found = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "helperCallback"));
  ASSERT_NE(found, nullptr) << "exported under its plain name";
  EXPECT_EQ(found, &helperCallback);
  qirna::testing::LogCapture log;
  found();
  const std::string records = log.Stop();
  // Exactly one line feed in the capture means the call wrote exactly one record.
  EXPECT_EQ(xpctest::Count(records, "\n"), 1) << records;
  EXPECT_NE(records.find("level=info "), std::string::npos) << records;
}

}  // namespace
}  // namespace qirna::platform
