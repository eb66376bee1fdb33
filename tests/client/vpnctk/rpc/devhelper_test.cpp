// The RPC client against the development helper's management server, both
// real: a session through connect, status and disconnect, and the helper's
// failure modes as its command-line options select them. Requests that no
// client would send are written by hand: the helper answers or drops them
// one connection at a time and goes on serving the others.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/vpnctk/agent/agent.h"
#include "client/vpnctk/rpc/client.h"
#include "tests/client/vpnctk/rpc/dev_helper.h"
#include "tests/support/testing/log_capture.h"

namespace qirna::rpc {
namespace {

using namespace std::chrono_literals;
using devhelper_testing::DevHelper;
using devhelper_testing::RawConnection;
using event::VPNStatus;
using testing::LogCapture;

class DevHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a helper running as root";
  }

  // A client of `helper`, authenticated with "pw".
  std::shared_ptr<RPCClient> Connected(DevHelper& helper) {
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
    agent.reset();
    EXPECT_EQ(helper.Methods(), std::vector<std::string>{"VPNAuth.Auth"});
  }
}

TEST_F(DevHelperTest, ErrorReply) {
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
  std::vector<VPNStatus> want = {VPNStatus::Connecting};
  want.insert(want.end(), 10, VPNStatus::Reasserting);
  want.push_back(VPNStatus::Connected);
  EXPECT_EQ(Take(*chan, 12), want);
}

// Request lines that are JSON but no request: each gets an error reply with
// the request's id (null when there is none to take), and the connection
// goes on.
TEST_F(DevHelperTest, MalformedRequestGetsAnErrorReplyAndTheHelperServesOn) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"[1,2]", R"({"id":null,"result":null,"error":"invalid request: not a JSON object"})"},
      {R"("VPNAuth.Auth")",
       R"({"id":null,"result":null,"error":"invalid request: not a JSON object"})"},
      {R"({"method":5,"params":[{}],"id":0})",
       R"({"id":0,"result":null,"error":"invalid request: \"method\" is not a string"})"},
      {R"({"params":[{}],"id":"x"})",
       R"({"id":"x","result":null,"error":"invalid request: \"method\" is not a string"})"},
      {R"({"method":null,"id":[3]})",
       R"({"id":[3],"result":null,"error":"invalid request: \"method\" is not a string"})"},
  };
  DevHelper helper({});
  RawConnection bystander(helper.Socket());
  RawConnection sender(helper.Socket());
  for (const auto& c : cases) {
    ASSERT_TRUE(sender.Send(std::string(c.request) + "\n"));
    auto reply = sender.ReadLine();
    ASSERT_TRUE(reply) << c.request << "\n" << helper.Output();
    EXPECT_EQ(nlohmann::json::parse(*reply), nlohmann::json::parse(c.reply)) << c.request;
  }
  EXPECT_TRUE(sender.Authenticate()) << "the sender's connection goes on";
  EXPECT_TRUE(bystander.Authenticate()) << "and so does everyone else's";
  auto client = Connected(helper);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Status(), 1);
}

// Over 1 MiB without a line feed: that connection is closed, no other.
TEST_F(DevHelperTest, OversizedRequestLineClosesOnlyItsConnection) {
  DevHelper helper({});
  RawConnection bystander(helper.Socket());
  RawConnection sender(helper.Socket());
  const std::string line(1024 * 1024 + 1, ' ');
  sender.Send(line);  // may fail part-way once the helper has closed
  EXPECT_TRUE(sender.ClosedByPeer());
  EXPECT_TRUE(helper.WaitOutput(
      "msg=\"closing a connection whose request line is longer than 1048576 bytes\""))
      << helper.Output();
  EXPECT_TRUE(bystander.Authenticate());
  EXPECT_TRUE(RawConnection(helper.Socket()).Authenticate()) << "new connections are served";
}

// A line just within the bound is still read as a request.
TEST_F(DevHelperTest, RequestLineOfOneMiBIsRead) {
  DevHelper helper({});
  RawConnection sender(helper.Socket());
  std::string request = R"({"method":"VPNAuth.Auth","params":[{"password":"pw"}],"id":1})";
  request += std::string(1024 * 1024 - 1 - request.size(), ' ') + "\n";
  ASSERT_TRUE(sender.Send(request));
  auto reply = sender.ReadLine();
  ASSERT_TRUE(reply) << helper.Output();
  EXPECT_EQ(nlohmann::json::parse(*reply),
            nlohmann::json::parse(R"({"id":1,"result":{"success":true},"error":null})"));
}

// Sixteen connections are served at once; the next is closed as soon as it
// is accepted, and a place comes free when one goes.
TEST_F(DevHelperTest, ConnectionsBeyondSixteenAreRefused) {
  DevHelper helper({});
  std::vector<std::unique_ptr<RawConnection>> served;
  for (int i = 0; i < 16; ++i) {
    served.push_back(std::make_unique<RawConnection>(helper.Socket()));
    ASSERT_TRUE(served.back()->Authenticate()) << i;
  }
  RawConnection refused(helper.Socket());
  EXPECT_TRUE(refused.ClosedByPeer());
  served.pop_back();
  // The helper notices the departure on its own time; a refusal comes at
  // once, so the tries are bounded by time rather than by their number.
  bool admitted = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !admitted && std::chrono::steady_clock::now() < deadline;) {
    RawConnection next(helper.Socket());
    admitted = !next.ClosedByPeer(20ms) && next.Authenticate();
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace qirna::rpc
