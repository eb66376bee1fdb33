// The helper start exchange across two processes over the stand-in: this
// process is the client (open_xpc_connection under
// platform::detail::startHelper), xpc_test_peer the helper side. A client
// always uses the privileged flag, so a listener must run as root: these
// tests need euid 0.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/platform.h"
#include "client/vpnctk/platform/platform_linux.h"
#include "client/vpnctk/vpnctk.h"
#include "stand-ins/xpc/service_dir.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/output_capture.h"
#include "tests/support/xpc/harness.h"

namespace qirna::platform {
namespace {

using qirna::testing::LogCapture;
using qirna::testing::OutputCapture;
using xpctest::Child;
using xpctest::Count;
using xpctest::UniqueName;

constexpr const char* kPeer = XPC_TEST_PEER;
constexpr const char* kPassword = "s3cret-Pa55word";

// What one start exchange left behind.
struct Exchange {
  Result<StartInfo> result;
  std::string out;  // this process's standard output
  std::string log;  // this process's log records
};

Exchange Start(const std::string& name) {
  Exchange e{Fail("not run"), "", ""};
  LogCapture log;
  OutputCapture out;
  e.result = detail::startHelper(name);
  // The exchange is over; its connection would live on otherwise.
  close_xpc();
  e.out = out.Stop();
  e.log = log.Stop();
  return e;
}

// The client's trace in its order: the reply may come before or after the
// wait starts, but never before the request or after the wait ends.
void ExpectClientTrace(const std::string& out, bool replied) {
  const auto sending = out.find("open_xpc_connection: sending message\n");
  const auto waiting = out.find("open_xpc_connection: >>>> WAITING FOR SEMAPHORE\n");
  const auto got = out.find("open_xpc_connection: got reply\n");
  const auto done = out.find("open_xpc_connection: <<<< DONE\n");
  ASSERT_NE(sending, std::string::npos) << out;
  ASSERT_NE(waiting, std::string::npos) << out;
  ASSERT_NE(got, std::string::npos) << out;
  ASSERT_NE(done, std::string::npos) << out;
  EXPECT_LT(sending, waiting);
  EXPECT_LT(sending, got);
  EXPECT_LT(waiting, done);
  EXPECT_LT(got, done);
  const auto detail = out.find(replied ? "open_xpc_connection: socket: "
                                       : "open_xpc_connection: unexpected reply\n");
  ASSERT_NE(detail, std::string::npos) << out;
  EXPECT_LT(got, detail);
  EXPECT_LT(detail, done);
}

class StartExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root listener: needs euid 0";
  }

  // A native listener in another process, answering with these values.
  std::unique_ptr<Child> Listen(const std::string& name, const std::string& socket,
                                const std::string& password,
                                const std::string& version = std::string(vpnctk::Version),
                                const char* uid = nullptr) {
    std::vector<std::string> args{"listen", name, version, socket, password};
    if (uid) args.push_back(uid);
    auto child = std::make_unique<Child>(xpctest::PeerCommand(kPeer, args));
    EXPECT_TRUE(child->WaitStderr("ready\n")) << child->Stderr();
    return child;
  }

  // A listener of the test's own that answers with exactly these entries.
  std::unique_ptr<Child> Answer(const std::string& name, std::vector<std::string> entries) {
    std::vector<std::string> args{"answer", name};
    args.insert(args.end(), entries.begin(), entries.end());
    auto child = std::make_unique<Child>(xpctest::PeerCommand(kPeer, args));
    EXPECT_TRUE(child->WaitStderr("ready\n")) << child->Stderr();
    return child;
  }
};

TEST_F(StartExchange, ReplyGivesSocketAndPasswordAndNoLineShowsThePassword) {
  const std::string name = UniqueName("start");
  auto helper = Listen(name, "/run/helper-reported.sock", kPassword);
  Exchange e = Start(name);
  ASSERT_TRUE(e.result) << e.result.error().Message();
  EXPECT_EQ(e.result->ManagementSocket, "/run/helper-reported.sock");
  EXPECT_EQ(e.result->ManagementPassword, kPassword);
  ExpectClientTrace(e.out, true);
  EXPECT_NE(e.out.find("open_xpc_connection: socket: /run/helper-reported.sock\n"),
            std::string::npos);
  EXPECT_NE(e.log.find("msg=\"helper RPC socket path: /run/helper-reported.sock\""),
            std::string::npos)
      << e.log;
  EXPECT_EQ(Count(e.log, "\n"), 1) << "one record: " << e.log;

  // The listener saw the request and answered it.
  ASSERT_TRUE(helper->WaitStdout("open_xpc_listener: XPC event: <dictionary:"));
  std::string helper_out = helper->Stdout();
  EXPECT_NE(helper_out.find("open_xpc_listener: event handler\n"), std::string::npos);
  EXPECT_NE(helper_out.find(R"("type" => <int64: 1>, "version" => <string: ")" +
                            std::string(vpnctk::Version) + "\">"),
            std::string::npos)
      << helper_out;

  // The fixed path stays whatever the helper reported.
  EXPECT_EQ(RPCSocketPath(), "/run/Qirna VPN Client.sock");

  helper->Stop();
  for (const std::string& text : {e.out, e.log, helper->Stdout(), helper->Stderr()}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
  EXPECT_EQ(e.result->String().find(kPassword), std::string::npos);
}

struct ReplyCase {
  const char* name;
  std::vector<std::string> entries;  // of the answering listener
  bool ok;
  std::string socket;    // expected when ok
  std::string password;  // expected when ok
  std::string error;     // expected otherwise
};

// Test names show the case's name, not its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class StartReplies : public StartExchange, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(StartReplies, ClientReadsOnlySocketAndPassword) {
  const ReplyCase& c = GetParam();
  const std::string name = UniqueName("reply");
  auto helper = Answer(name, c.entries);
  Exchange e = Start(name);
  ExpectClientTrace(e.out, true);
  if (c.ok) {
    ASSERT_TRUE(e.result) << e.result.error().Message();
    EXPECT_EQ(e.result->ManagementSocket, c.socket);
    EXPECT_EQ(e.result->ManagementPassword, c.password);
  } else {
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().Message(), c.error);
  }
}

const std::string k300(300, 'p');

INSTANTIATE_TEST_SUITE_P(
    Replies, StartReplies,
    ::testing::Values(
        ReplyCase{"AnyType",
                  {"type=i:5", "version=s:9", "socket=s:/s", "password=s:pw"},
                  true,
                  "/s",
                  "pw",
                  ""},
        ReplyCase{"NoVersion", {"type=i:2", "socket=s:/s", "password=s:pw"}, true, "/s", "pw", ""},
        ReplyCase{"EmptyPassword", {"type=i:2", "socket=s:/s", "password=s:"}, true, "/s", "", ""},
        ReplyCase{"NoPassword", {"type=i:2", "socket=s:/s"}, true, "/s", "", ""},
        ReplyCase{"PasswordNotAString", {"socket=s:/s", "password=i:7"}, true, "/s", "", ""},
        ReplyCase{"LongSocketCut",
                  {"socket=s:/" + k300, "password=s:pw"},
                  true,
                  "/" + k300.substr(0, 254),
                  "pw",
                  ""},
        ReplyCase{"LongPasswordCut",
                  {"socket=s:/s", "password=s:" + k300},
                  true,
                  "/s",
                  k300.substr(0, 255),
                  ""},
        ReplyCase{"TwoLinePassword",
                  {"socket=s:/s", "password=s:one\ntwo"},
                  false,
                  "",
                  "",
                  "invalid XPC open result"},
        ReplyCase{"TwoLineSocket",
                  {"socket=s:/a\n/b", "password=s:pw"},
                  false,
                  "",
                  "",
                  "invalid XPC open result"},
        ReplyCase{
            "NoSocket", {"type=i:2", "password=s:pw"}, false, "", "", "invalid UNIX socket path"},
        ReplyCase{"EmptySocket",
                  {"socket=s:", "password=s:pw"},
                  false,
                  "",
                  "",
                  "invalid UNIX socket path"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartExchange, NoListenerGivesErrorEventAndInvalidSocketPath) {
  Exchange e = Start(UniqueName("nobody"));
  ASSERT_FALSE(e.result);
  EXPECT_EQ(e.result.error().Message(), "invalid UNIX socket path");
  ExpectClientTrace(e.out, false);
  EXPECT_NE(e.out.find("open_xpc_connection: event handler\n"), std::string::npos) << e.out;
  EXPECT_NE(e.log.find("msg=\"helper RPC socket path: \""), std::string::npos) << e.log;
}

TEST_F(StartExchange, ListenerNotRunningAsRootIsRefusedAndGetsNothing) {
  // A user serves only in a directory of its own: one of nobody's, where the
  // client looks for the service (as it would find one planted there).
  const std::string root_dir = xpc::service_dir::Dir();
  const std::string dir = root_dir + "/nobody";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  xpc::service_dir::SetDir(dir);
  const std::string name = UniqueName("nonroot");
  auto helper = Listen(name, "/s", kPassword, std::string(vpnctk::Version), "65534");
  Exchange e = Start(name);
  xpc::service_dir::SetDir(root_dir);
  ASSERT_FALSE(e.result);
  EXPECT_EQ(e.result.error().Message(), "invalid UNIX socket path");
  ExpectClientTrace(e.out, false);
  // The refused connection ends at the listener without a message on it.
  ASSERT_TRUE(helper->WaitStdout("open_xpc_listener: unexpected XPC event\n")) << helper->Stdout();
  EXPECT_EQ(helper->Stdout().find("<dictionary:"), std::string::npos) << helper->Stdout();
}

TEST_F(StartExchange, ListenerDescribesAPeerGoingAway) {
  const std::string name = UniqueName("away");
  auto helper = Listen(name, "/s", kPassword);
  Exchange e = Start(name);  // ends with close_xpc: this process goes away
  ASSERT_TRUE(e.result);
  ASSERT_TRUE(helper->WaitStdout("open_xpc_listener: unexpected XPC event\n")) << helper->Stdout();
  const std::string out = helper->Stdout();
  const std::string gone =
      "open_xpc_listener: XPC event: <error: { count = 1, contents = \"XPCErrorDescription\" "
      "=> <string: \"Connection invalid\"> }>\nopen_xpc_listener: unexpected XPC event\n";
  EXPECT_NE(out.find(gone), std::string::npos) << out;
}

TEST_F(StartExchange, ListenerAnswersAtMost127BytesOfVersionAnd255OfSocket) {
  const std::string name = UniqueName("cut");
  const std::string version(200, 'v');
  const std::string socket = "/" + std::string(299, 's');
  auto helper = Listen(name, socket, kPassword, version);
  int fd = xpctest::ConnectRaw(name);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(xpctest::SendRaw(fd, R"({"reply":true,"body":{"type":1,"version":"x"}})"));
  std::string reply;
  ASSERT_TRUE(xpctest::ReceiveRaw(fd, reply));
  EXPECT_EQ(reply, R"({"reply":false,"body":{"type":2,"version":")" + version.substr(0, 127) +
                       R"(","socket":")" + socket.substr(0, 255) + R"(","password":")" + kPassword +
                       R"("}})");
  ::close(fd);
}

// Requests the listener leaves unanswered. Each goes on a connection of its
// own; a type-1 request on a second connection follows once the listener has
// shown the first. The listener handles both on one serial queue, so by the
// time the second answer arrives, any answer to the first would already be
// waiting on its socket.
struct SilentCase {
  const char* name;
  const char* packet;
};

// Test names show the case's name, not its bytes.
void PrintTo(const SilentCase& c, std::ostream* os) {
  *os << c.name;
}

class StartSilence : public StartExchange, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(StartSilence, ListenerSendsNothingBack) {
  const std::string name = UniqueName("silent");
  auto helper = Listen(name, "/s", kPassword);
  int first = xpctest::ConnectRaw(name);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(xpctest::SendRaw(first, GetParam().packet));
  ASSERT_TRUE(helper->WaitStdout("open_xpc_listener: XPC event: <dictionary:", 1))
      << helper->Stdout();

  int second = xpctest::ConnectRaw(name);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(xpctest::SendRaw(second, R"({"reply":true,"body":{"type":1}})"));
  std::string reply;
  ASSERT_TRUE(xpctest::ReceiveRaw(second, reply)) << "the control request is answered";
  EXPECT_FALSE(xpctest::PacketWaiting(first));
  EXPECT_EQ(Count(helper->Stdout(), "unexpected XPC event"), 0) << helper->Stdout();
  ::close(first);
  ::close(second);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StartSilence,
    ::testing::Values(SilentCase{"Type2", R"({"reply":true,"body":{"type":2,"version":"v"}})"},
                      SilentCase{"NoType", R"({"reply":true,"body":{"version":"v"}})"},
                      SilentCase{"TypeAsString", R"({"reply":true,"body":{"type":"1"}})"},
                      SilentCase{"Type1WithoutReply", R"({"reply":false,"body":{"type":1}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartExchange, SecondListenerOnATakenNameReportsAnXPCError) {
  const std::string name = UniqueName("taken");
  auto first = Listen(name, "/s", kPassword);
  auto second = Listen(name, "/s", kPassword);
  ASSERT_TRUE(second->WaitStdout("open_xpc_listener: XPC error: ")) << second->Stdout();
  EXPECT_NE(second->Stdout().find("open_xpc_listener: event handler\nopen_xpc_listener: XPC "
                                  "error: <error: { count = 1, contents = "
                                  "\"XPCErrorDescription\" => <string: \"Connection invalid\"> "
                                  "}>\n"),
            std::string::npos)
      << second->Stdout();
}

}  // namespace
}  // namespace qirna::platform
