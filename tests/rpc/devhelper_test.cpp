// The RPC client against the development helper's management server, both
// real: a session through connect, status and disconnect, and the helper's
// failure modes as its command-line options select them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/vpnctk/agent/agent.h"
#include "client/vpnctk/rpc/client.h"
#include "tests/rpc/log_capture.h"

// The environment passed to posix_spawn, so the helper inherits the test's environment.
extern char** environ;

namespace qirna::rpc {
namespace {

using namespace std::chrono_literals;
using event::VPNStatus;
using testing::LogCapture;

// One development helper process on a temporary socket path and its own
// service name, with the password "pw".
class DevHelper {
 public:
  explicit DevHelper(std::vector<std::string> extra) {
    char tmpl[] = "/tmp/rpc-devhelper-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // The counter together with the process ID gives each helper in this test process its own
    // service name.
    static int n = 0;
    std::vector<std::string> args = {
        QIRNA_DEV_HELPER,
        "--service",
        "com.qirna.test.rpc." + std::to_string(::getpid()) + "." + std::to_string(n++),
        "--socket",
        Socket(),
        "--password",
        "pw",
        "--record",
        dir_ + "/requests",
        "--connect-delay-ms",
        "20",
        "--launchd-registry",
        dir_ + "/launchd"};
    // Test-specific options come after the common ones.
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int err[2];
    // Close-on-exec keeps both pipe ends out of the helper. dup2 in the child makes a new standard
    // error without that flag, so only descriptor 2 reaches it.
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    // The helper's records, kept for failure messages; it is ready once it
    // says it serves.
    drain_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Waits up to 10 s for the word "serving " or for the helper to end. The result is not
    // checked, so a helper that never becomes ready shows up later as a failed connect, and that
    // failure prints Output().
    cv_.wait_for(lock, 10s,
                 [&] { return ended_ || output_.find("serving ") != std::string::npos; });
  }

  // SIGTERM, then waitpid so the helper is reaped and its pipe closes, then joining the drain
  // thread, which can only finish at end of file. Only after that is the directory removed.
  ~DevHelper() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    drain_.join();
    std::filesystem::remove_all(dir_);
  }

  std::string Socket() const { return dir_ + "/mgmt.sock"; }
  Endpoint At() const { return Endpoint{Socket(), 5s}; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The methods of the requests it received, in order.
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/requests");
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line)["method"].get<std::string>());
    }
    return out;
  }
  std::string FirstRequest() const {
    std::ifstream in(dir_ + "/requests");
    std::string line;
    std::getline(in, line);
    return line;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::thread drain_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool ended_ = false;
};

class DevHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a helper running as root";
  }

  // A client of `helper`, authenticated with "pw".
  std::shared_ptr<RPCClient> Connected(DevHelper& helper) {
    // Returns nullptr after recording a non-fatal failure, so each caller checks with ASSERT_TRUE.
    auto client = NewClient(Context{}, helper.At());
    if (!client) {
      ADD_FAILURE() << client.error().Message() << "\n" << helper.Output();
      return nullptr;
    }
    if (auto auth = (*client)->Authenticate("pw"); !auth) {
      ADD_FAILURE() << auth.error().Message();
      return nullptr;
    }
    return *client;
  }

  // Blocks on each of the n events in turn and keeps only their statuses.
  static std::vector<VPNStatus> Take(EventChannel& chan, int n) {
    std::vector<VPNStatus> out;
    for (int i = 0; i < n; ++i) out.push_back(chan.Receive()->Status);
    return out;
  }

  LogCapture log_;
  profile::VPNProfile profile_ = [] {
    profile::VPNProfile p;
    p.Server = "vpn.example.net";
    return p;
  }();
};

TEST_F(DevHelperTest, ConnectStatusDisconnect) {
  DevHelper helper({});
  auto client = Connected(helper);
  ASSERT_TRUE(client);
  client->StartPolling();
  auto chan = client->EventChan();

  EXPECT_EQ(client->Status(), 1);  // disconnected
  ASSERT_TRUE(client->ConnectProfile(&profile_));
  // ConnectProfile is followed by two events from polling, Connecting and then Connected.
  EXPECT_EQ(Take(*chan, 2), (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
  EXPECT_EQ(client->Status(), 3);  // connected
  client->Disconnect(false);
  EXPECT_EQ(Take(*chan, 1), std::vector{VPNStatus::Disconnected});
  EXPECT_EQ(client->Status(), 1);

  // At quit: a live connection is disconnected with force, and the helper
  // reports Shutdown.
  ASSERT_TRUE(client->ConnectProfile(&profile_));
  EXPECT_EQ(Take(*chan, 2), (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
  client->Disconnect(true);
  EXPECT_EQ(Take(*chan, 1), std::vector{VPNStatus::Shutdown});
  client.reset();

  EXPECT_EQ(helper.FirstRequest(),
            R"({"method":"VPNAuth.Auth","params":[{"password":"pw"}],"id":0})");
  auto methods = helper.Methods();
  // Poll requests are dropped before comparing, because their count depends on timing.
  std::erase(methods, "VPNServiceProxy.Poll");
  EXPECT_EQ(methods,
            (std::vector<std::string>{"VPNAuth.Auth", "VPNServiceProxy.Status",
                                      "VPNServiceProxy.Connect", "VPNServiceProxy.Status",
                                      "VPNServiceProxy.Disconnect", "VPNServiceProxy.Status",
                                      "VPNServiceProxy.Connect", "VPNServiceProxy.Disconnect"}));
}

// Refused: by the helper's option, or a wrong password. The agent then
// sends no Poll.
TEST_F(DevHelperTest, RefusedPasswordSendsNoPoll) {
  struct Case {
    std::vector<std::string> options;
    const char* password;
  } cases[] = {{{"--refuse-password"}, "pw"}, {{}, "wrong"}};
  for (const auto& c : cases) {
    DevHelper helper(c.options);
    auto agent = agent::New(helper.At());
    auto started = agent->Start(platform::StartInfo{"", c.password});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "RPC authentication failed");
    // The agent is destroyed before the record file is read, so no further request can follow.
    agent.reset();
    EXPECT_EQ(helper.Methods(), std::vector<std::string>{"VPNAuth.Auth"});
  }
}

TEST_F(DevHelperTest, ErrorReply) {
  // The option makes the helper answer Status with an error reply carrying "helper busy", which
  // the client throws as a CallFailure.
  DevHelper helper({"--error", "VPNServiceProxy.Status=helper busy"});
  auto client = Connected(helper);
  ASSERT_TRUE(client);
  try {
    client->Status();
    ADD_FAILURE() << "Status did not raise";
  } catch (const CallFailure& f) {
    EXPECT_EQ(f.error().Message(), "helper busy");
  }
  // An error reply leaves the connection usable.
  client->Disconnect(false);
}

TEST_F(DevHelperTest, MalformedReplyGivesTheConnectionUp) {
  DevHelper helper({"--malformed", "VPNServiceProxy.Status"});
  auto client = Connected(helper);
  ASSERT_TRUE(client);
  // After a malformed reply the client shuts the connection, so the later Disconnect fails with
  // "connection is shut down" instead of reaching the helper.
  EXPECT_THROW(client->Status(), CallFailure);
  EXPECT_NE(log_.Text().find("could not call status RPC: "), std::string::npos);
  EXPECT_THROW(client->Disconnect(false), CallFailure);
  EXPECT_NE(log_.Text().find("could not call disconect RPC: connection is shut down"),
            std::string::npos)
      << log_.Text();
}

// The helper closing the connection during a Poll: the Poll fails with
// "unexpected EOF" (on the polling thread this ends the process).
TEST_F(DevHelperTest, ClosedDuringPoll) {
  struct Case {
    std::vector<std::string> options;
    bool by_signal;
  } cases[] = {{{"--close-during-poll"}, false}, {{}, true}};
  for (const auto& c : cases) {
    DevHelper helper(c.options);
    auto client = Connected(helper);
    ASSERT_TRUE(client);
    std::thread closer;
    if (c.by_signal) {
      closer = std::thread([&] {
        // Once the Poll has reached the helper.
        while (helper.Output().find("VPNServiceProxy.Poll") == std::string::npos) {
          std::this_thread::sleep_for(1ms);
        }
        helper.Signal(SIGUSR1);
      });
    }
    try {
      client->poll();
      ADD_FAILURE() << "poll did not raise";
    } catch (const CallFailure& f) {
      EXPECT_EQ(f.error().Message(), "unexpected EOF");
    }
    // Joined only when the signal case started the thread.
    if (closer.joinable()) closer.join();
    EXPECT_NE(log_.Text().find("could not call poll RPC: unexpected EOF"), std::string::npos);
  }
}

TEST_F(DevHelperTest, AuthenticationFailureEvent) {
  DevHelper helper({"--auth-fail-event"});
  auto client = Connected(helper);
  ASSERT_TRUE(client);
  client->StartPolling();
  ASSERT_TRUE(client->ConnectProfile(&profile_));
  auto chan = client->EventChan();
  EXPECT_EQ(chan->Receive()->Status, VPNStatus::Connecting);
  auto e = chan->Receive();
  EXPECT_EQ(e->Status, VPNStatus::Error);
  EXPECT_EQ(e->Type, "status");
  ASSERT_TRUE(e->Error);
  EXPECT_EQ(*e->Error, errors::ErrAuthenticationFailed);
  // After the authentication-failure event, Status reports 1, as after a disconnect.
  EXPECT_EQ(client->Status(), 1);
}

// More events in one reply than the channel holds: they all arrive, in order.
TEST_F(DevHelperTest, BurstLargerThanTheChannel) {
  DevHelper helper({"--burst", "12"});
  auto client = Connected(helper);
  ASSERT_TRUE(client);
  client->StartPolling();
  ASSERT_TRUE(client->ConnectProfile(&profile_));
  auto chan = client->EventChan();
  // Twelve events: Connecting, ten Reasserting and Connected, expected in exactly this order.
  std::vector<VPNStatus> want = {VPNStatus::Connecting};
  want.insert(want.end(), 10, VPNStatus::Reasserting);
  want.push_back(VPNStatus::Connected);
  EXPECT_EQ(Take(*chan, 12), want);
}

}  // namespace
}  // namespace qirna::rpc
