// The client agent over a scripted helper: Start's authentication and
// polling, the forwarding operations, the do-nothing ones, and agent::New's
// panic record when the connection cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/vpnctk/agent/agent.h"
#include "client/vpnctk/agent/rpcagent.h"
#include "common/log/log.h"
#include "tests/client/vpnctk/rpc/scripted_peer.h"
#include "tests/support/testing/log_capture.h"

namespace qirna::agent {
namespace {

using testing::LogCapture;
using testing::ScriptedPeer;

// Each case gets a fresh ScriptedPeer and an RPCAgent over an RPC client on the peer's client end.
// The test thread reads the requests from the peer and writes the scripted replies.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_shared<RPCAgent>(
        std::make_shared<rpc::RPCClient>(rpc::Context{}, peer_.TakeClientFd()));
  }

  // Start with the password "pw" on its own thread.
  std::future<Result<void>> StartAsync() {
    // Start blocks until the peer answers, so it runs on its own thread while the test thread
    // plays the helper; the future returned by std::async waits in its destructor, so the captured
    // fixture outlives the call.
    return std::async(std::launch::async, [&] {
      return agent_->Start(platform::StartInfo{"/elsewhere.sock", "pw"});
    });
  }

  // Ends the client's side and returns what it wrote that was not read yet.
  std::string Rest() {
    agent_.reset();
    return peer_.ReadToEOF();
  }

  // Declared first, so it is built before the peer and agent and destroyed after them, and it
  // still captures whatever the agent logs while it is torn down.
  LogCapture log_;
  ScriptedPeer peer_;
  std::shared_ptr<ClientAgent> agent_;
};

TEST_F(AgentTest, StartAuthenticatesThenPolls) {
  auto start = StartAsync();
  // The exact wire form: one JSON object per line, ending in a newline, with id 0 for the first
  // call on this client.
  EXPECT_EQ(peer_.ReadRequest(),
            "{\"method\":\"VPNAuth.Auth\",\"params\":[{\"password\":\"pw\"}],\"id\":0}\n");
  peer_.Reply(0, R"({"success":true})");
  EXPECT_TRUE(start.get());
  // The Poll arrives only after the successful authentication reply, and it takes the next id, 1.
  auto poll = peer_.ReadRequestJSON();
  EXPECT_EQ(poll["method"], "VPNServiceProxy.Poll");
  EXPECT_EQ(poll["id"], 1);
}

// A refused or failed authentication comes back unchanged, and no Poll is
// ever sent.
TEST_F(AgentTest, RefusedStartSendsNoPoll) {
  // The first reply refuses inside its result and yields the agent's own message; the second
  // carries the helper's error string unchanged. The ids 0 and 1 match the requests because one
  // client numbers the calls across both iterations.
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {R"({"id":0,"result":{"success":false},"error":null})", "RPC authentication failed"},
      {R"({"id":1,"result":null,"error":"password expired"})", "password expired"},
  };
  for (const auto& c : cases) {
    auto start = StartAsync();
    peer_.ReadRequest();
    peer_.Send(c.reply);
    auto r = start.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Nothing else was written after either refusal, so no Poll followed, and the empty log shows
  // neither failure was logged.
  EXPECT_EQ(Rest(), "");
  EXPECT_EQ(log_.Text(), "");
}

// Nothing guards against a second Start: two authentications, and two
// polling threads feeding one channel.
TEST_F(AgentTest, SecondStartRunsASecondPollingThread) {
  auto first = StartAsync();
  peer_.ReadRequest();
  peer_.Reply(0, R"({"success":true})");
  ASSERT_TRUE(first.get());
  auto second = StartAsync();
  // auths counts the first Start from the start. The second authentication may come before or
  // after the first thread's Poll, so the loop answers whatever arrives until it has seen two
  // Polls.
  int auths = 1, polls = 0;
  std::vector<std::uint64_t> poll_ids;
  while (polls < 2) {
    auto req = peer_.ReadRequestJSON();
    ASSERT_FALSE(req.is_null());
    if (req["method"] == "VPNAuth.Auth") {
      ++auths;
      peer_.Reply(req["id"].get<std::uint64_t>(), R"({"success":true})");
    } else {
      ASSERT_EQ(req["method"], "VPNServiceProxy.Poll");
      ++polls;
      poll_ids.push_back(req["id"].get<std::uint64_t>());
    }
  }
  ASSERT_TRUE(second.get());
  EXPECT_EQ(auths, 2);
  auto chan = agent_->EventChan();
  for (auto id : poll_ids) {
    // Each Poll reply carries its own request id as the event time, so the set of received times
    // shows that an event from each polling thread reached the one channel.
    peer_.Reply(id,
                R"({"events":[{"type":"status","status":4,"time":)" + std::to_string(id) + "}]}");
  }
  std::set<std::int64_t> times;
  for (int i = 0; i < 2; ++i) times.insert(chan->Receive()->Time);
  EXPECT_EQ(times, (std::set<std::int64_t>(poll_ids.begin(), poll_ids.end())));
}

TEST_F(AgentTest, ReloadStopAndEventChanSendNothing) {
  auto chan = agent_->EventChan();
  agent_->Reload();
  agent_->Stop(Error("ignored"));
  EXPECT_EQ(agent_->EventChan(), chan);
  // The event channel holds 10 events.
  EXPECT_EQ(chan->Capacity(), 10u);
  EXPECT_EQ(Rest(), "");
}

TEST_F(AgentTest, OperationsForwardToTheRPCClient) {
  auto status = std::async(std::launch::async, [&] { return agent_->Status(); });
  EXPECT_EQ(peer_.ReadRequestJSON()["method"], "VPNServiceProxy.Status");
  peer_.Reply(0, R"({"status":4})");
  EXPECT_EQ(status.get(), 4);

  profile::VPNProfile p;
  p.Server = "vpn.example.net";
  auto connect = std::async(std::launch::async, [&] { return agent_->ConnectProfile(&p); });
  auto req = peer_.ReadRequestJSON();
  // The profile travels as params[0].profile, with its Server field under the lower-case key
  // "server".
  EXPECT_EQ(req["params"][0]["profile"]["server"], "vpn.example.net");
  peer_.Reply(1, R"({"status":2,"error":""})");
  EXPECT_TRUE(connect.get());

  auto disconnect = std::async(std::launch::async, [&] { agent_->Disconnect(true); });
  req = peer_.ReadRequestJSON();
  EXPECT_EQ(req["params"][0], nlohmann::json({{"force", true}}));
  peer_.ReplyError(2, "not connected");
  // An error reply is not returned as a value: Disconnect throws rpc::CallFailure, and the future
  // rethrows it from get().
  EXPECT_THROW(disconnect.get(), rpc::CallFailure);
}

// A connection that cannot be opened is a panic record, after the RPC
// client's own record.
TEST(AgentNew, UnreachableSocketPanics) {
  LogCapture log;
  // The pid keeps the path apart from other runs, and remove makes sure nothing is listening
  // there.
  const std::string path = "/tmp/agent-new-missing-" + std::to_string(::getpid()) + ".sock";
  std::filesystem::remove(path);
  const std::string error = "dial unix " + path + ": connect: no such file or directory";
  try {
    New(rpc::Endpoint{path, rpc::kConnectTimeout});
    ADD_FAILURE() << "New returned";
  } catch (const log::PanicRecord& record) {
    EXPECT_EQ(record.message(), error);
  }
  const std::string text = log.Text();
  const auto dialing = text.find("level=error msg=\"error dialing: " + error + "\"");
  const auto panic = text.find("level=panic msg=\"" + error + "\"");
  ASSERT_NE(dialing, std::string::npos) << text;
  ASSERT_NE(panic, std::string::npos) << text;
  // The RPC client's error record comes before the panic record in the captured text.
  EXPECT_LT(dialing, panic);
}

}  // namespace
}  // namespace qirna::agent
