// RPCClient against a scripted peer: the five calls with their exact
// requests, what each makes of its reply, the polling thread with its
// back-pressure, and the process ending on a failed poll.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "client/vpnctk/rpc/client.h"
#include "tests/client/vpnctk/rpc/scripted_peer.h"
#include "tests/support/testing/log_capture.h"

namespace qirna::rpc {
namespace {

using testing::LogCapture;
using testing::ScriptedPeer;

// Each test gets a fresh RPCClient on one end of the ScriptedPeer's connection; the peer reads the
// client's newline-ended JSON requests and writes replies, so each blocking call runs on
// std::async while the test plays the helper.
class RPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = std::make_shared<RPCClient>(Context{}, peer_.TakeClientFd()); }
  void TearDown() override {
    // Joins the reader and any polling thread before the peer goes.
    client_.reset();
  }

  // Authenticates with "pw" as the helper would accept it.
  void Authenticate() {
    // Authenticate blocks until its reply arrives, so it runs on another thread; request ids start
    // at 0, making this id 0 and the first Poll after it id 1.
    auto auth = std::async(std::launch::async, [&] { return client_->Authenticate("pw"); });
    EXPECT_EQ(peer_.ReadRequest(),
              "{\"method\":\"VPNAuth.Auth\",\"params\":[{\"password\":\"pw\"}],\"id\":0}\n");
    peer_.Reply(0, R"({"success":true})");
    ASSERT_TRUE(auth.get());
  }

  // Answers the next Poll (which must carry `id`) with `events`.
  void AnswerPoll(std::uint64_t id, std::string_view events) {
    // Poll requests are checked by method and id only, not by their full text.
    auto req = peer_.ReadRequestJSON();
    ASSERT_EQ(req.at("method"), "VPNServiceProxy.Poll");
    ASSERT_EQ(req.at("id"), id);
    peer_.Reply(id, events);
  }

  // Declared first so the capture is live before peer_ and client_ exist and is destroyed only
  // after both are gone.
  LogCapture log_;
  ScriptedPeer peer_;
  std::shared_ptr<RPCClient> client_;
};

TEST_F(RPCClientTest, FirstPollAfterAuthentication) {
  Authenticate();
  client_->StartPolling();
  const std::string poll = peer_.ReadRequest();
  EXPECT_EQ(poll,
            "{\"method\":\"VPNServiceProxy.Poll\",\"params\":[{\"timeout\":10000}],\"id\":1}\n");
  // The length pins the exact byte form, trailing line feed included.
  EXPECT_EQ(poll.size(), 70u);
}

// Each case is a new call on the same client, so ids run 0, 1, 2; a result with success false or
// without success counts as refused, and an error text becomes the message as is.
TEST_F(RPCClientTest, AuthenticationRefused) {
  struct Case {
    const char* reply;
    const char* error;
  } cases[] = {
      {R"({"id":0,"result":{"success":false},"error":null})", "RPC authentication failed"},
      {R"({"id":1,"result":{},"error":null})", "RPC authentication failed"},
      {R"({"id":2,"result":null,"error":"wrong password"})", "wrong password"},
  };
  for (const auto& c : cases) {
    auto auth = std::async(std::launch::async, [&] { return client_->Authenticate("bad"); });
    peer_.ReadRequest();
    peer_.Send(c.reply);
    auto r = auth.get();
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Refused authentication returns an error but writes no log record, unlike a failed Status or
  // Disconnect.
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(RPCClientTest, StatusSendsNoArgsAndReturnsTheStatus) {
  auto status = std::async(std::launch::async, [&] { return client_->Status(); });
  EXPECT_EQ(peer_.ReadRequest(),
            "{\"method\":\"VPNServiceProxy.Status\",\"params\":[{}],\"id\":0}\n");
  peer_.Reply(0, R"({"status":3})");
  // Status returns the number in the reply's status field.
  EXPECT_EQ(status.get(), 3);
}

// Status and Disconnect raise their failure on the calling thread, after an
// error record.
TEST_F(RPCClientTest, FailedStatusAndDisconnectRaise) {
  auto status = std::async(std::launch::async, [&] { return client_->Status(); });
  peer_.ReadRequest();
  peer_.ReplyError(0, "helper busy");
  try {
    status.get();
    ADD_FAILURE() << "Status did not raise";
  } catch (const CallFailure& f) {
    EXPECT_EQ(f.error().Message(), "helper busy");
  }
  EXPECT_NE(log_.Text().find("level=error msg=\"could not call status RPC: helper busy\""),
            std::string::npos)
      << log_.Text();

  // A Disconnect reply is never read, but it must still be a VPNResult.
  auto disconnect = std::async(std::launch::async, [&] { client_->Disconnect(false); });
  EXPECT_EQ(
      peer_.ReadRequest(),
      "{\"method\":\"VPNServiceProxy.Disconnect\",\"params\":[{\"force\":false}],\"id\":1}\n");
  // Disconnect ignores a reply's content but still decodes it, so a non-object body like [1] fails
  // as a VPNResult and raises CallFailure.
  peer_.Reply(1, "[1]");
  EXPECT_THROW(disconnect.get(), CallFailure);
  EXPECT_NE(log_.Text().find("could not call disconect RPC: reading body json: cannot unmarshal "
                             "array into VPNResult"),
            std::string::npos)
      << log_.Text();
}

TEST_F(RPCClientTest, DisconnectWithForce) {
  auto disconnect = std::async(std::launch::async, [&] { client_->Disconnect(true); });
  EXPECT_EQ(peer_.ReadRequest(),
            "{\"method\":\"VPNServiceProxy.Disconnect\",\"params\":[{\"force\":true}],\"id\":0}\n");
  // A decodable reply does not raise, even with an error text in it.
  peer_.Reply(0, R"({"status":0,"error":"not connected"})");
  EXPECT_NO_THROW(disconnect.get());
}

TEST_F(RPCClientTest, ConnectProfileWritesAllFourKeys) {
  profile::VPNProfile p;
  p.EncodedCA = "Q0E=";
  p.EncodedClientPKCS12 = "UEsxMg==";
  p.ClientPKCS12Password = "a<b>&c";
  p.Username = "user";
  p.Password = "pass\u2028word";
  p.Server = "vpn.example.net:8443";
  p.ServerListURL = "https://example.net/list?a=1&b=2";
  p.ServerPingCount = 3;
  auto connect = std::async(std::launch::async, [&] { return client_->ConnectProfile(&p); });
  EXPECT_EQ(peer_.ReadRequest(),
            "{\"method\":\"VPNServiceProxy.Connect\",\"params\":[{\"profile\":{\"ca\":\"Q0E=\","
            "\"pkcs12\":\"UEsxMg==\",\"pkcs12_password\":\"a\\u003cb\\u003e\\u0026c\","
            "\"username\":\"user\",\"password\":\"pass\\u2028word\",\"token\":\"\","
            "\"server\":\"vpn.example.net:8443\","
            "\"server_list_url\":\"https://example.net/list?a=1\\u0026b=2\","
            "\"server_ping_count\":3},\"server\":null,\"credential\":null,\"config\":null}],"
            "\"id\":0}\n");
  // The reply's error text is never read.
  peer_.Reply(0, R"({"status":1,"error":"already connecting"})");
  // ConnectProfile succeeds for any status in a decodable reply and records that status at info
  // level.
  EXPECT_TRUE(connect.get());
  EXPECT_NE(log_.Text().find("level=info msg=\"connect status: 1\""), std::string::npos)
      << log_.Text();
}

TEST_F(RPCClientTest, ConnectWithTheThreeRecords) {
  common::VPNServer server{"", "10.0.0.1", 443, "tcp", "simpletunnelext"};
  common::VPNCredential credential;
  credential.Username = "u";
  common::VPNConfiguration config{"", true};
  auto connect = std::async(std::launch::async,
                            [&] { return client_->Connect(&server, &credential, &config); });
  // Here profile is null, and unset fields are still written: empty strings, false, or null for
  // the Certificate and ca.
  EXPECT_EQ(peer_.ReadRequest(),
            "{\"method\":\"VPNServiceProxy.Connect\",\"params\":[{\"profile\":null,"
            "\"server\":{\"region_id\":\"\",\"host\":\"10.0.0.1\",\"port\":443,"
            "\"port_type\":\"tcp\",\"protocol\":\"simpletunnelext\"},"
            "\"credential\":{\"dynamic\":false,\"username\":\"u\",\"password\":\"\","
            "\"token\":\"\",\"shared_secret\":\"\",\"Certificate\":null},"
            "\"config\":{\"ca\":null,\"no_route\":true}}],\"id\":0}\n");
  // A call error comes back as the result's error, and no connect-status record is written.
  peer_.ReplyError(0, "no route to server");
  auto r = connect.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no route to server");
  EXPECT_EQ(log_.Text().find("connect status"), std::string::npos);
}

TEST_F(RPCClientTest, PollQueuesEventsInOrderAndPollsAgainAtOnce) {
  Authenticate();
  client_->StartPolling();
  auto chan = client_->EventChan();
  // EventChan returns the same channel on each call, so all polled events share one queue.
  EXPECT_EQ(chan, client_->EventChan());
  AnswerPoll(1, R"({"events":[{"time":1,"type":"status","fatal":false,"error":null,"status":3},
                              {"time":2,"type":"status","fatal":false,"error":null,"status":4}]})");
  // Batches without events queue nothing; the next Poll follows at once.
  AnswerPoll(2, R"({"events":[]})");
  // A reply with no events key or with events null counts as empty, not as a failed poll, which
  // would end the process.
  AnswerPoll(3, R"({})");
  AnswerPoll(4, R"({"events":null})");
  // An event without fatal or error still decodes; status 2 is queued as Disconnected, just as 3
  // and 4 above become Connecting and Connected.
  AnswerPoll(5, R"({"events":[{"time":3,"type":"status","status":2}]})");
  AnswerPoll(6, R"({"events":[]})");
  std::vector<event::VPNStatus> got;
  for (int i = 0; i < 3; ++i) got.push_back(chan->Receive()->Status);
  EXPECT_EQ(
      got, (std::vector<event::VPNStatus>{event::VPNStatus::Connecting, event::VPNStatus::Connected,
                                          event::VPNStatus::Disconnected}));
  // Three events arrived over the six polls, so three Receives leave the channel empty.
  EXPECT_EQ(chan->Size(), 0u);
}

// 11 events while nobody reads: 10 are queued, the polling thread waits with
// the 11th, and no Poll goes out until one is taken.
TEST_F(RPCClientTest, PollingWaitsWhileTheChannelIsFull) {
  Authenticate();
  client_->StartPolling();
  std::string events = R"({"events":[)";
  for (int i = 0; i < 11; ++i) {
    if (i > 0) events += ',';
    events += R"({"type":"status","status":3,"time":)" + std::to_string(i) + "}";
  }
  events += "]}";
  AnswerPoll(1, events);
  auto chan = client_->EventChan();
  while (chan->Size() < 10) std::this_thread::yield();
  // No Poll with id 2 goes out while the channel is full.
  EXPECT_TRUE(peer_.NothingWithin(std::chrono::milliseconds(200)));
  EXPECT_EQ(chan->Size(), 10u);

  // Taking one event frees a slot, so the 11th gets in and the thread sends Poll id 2; the
  // remaining events then come out in time order 1 to 10.
  EXPECT_EQ(chan->Receive()->Time, 0);
  const std::string next = peer_.ReadRequest();
  EXPECT_NE(next.find("\"id\":2"), std::string::npos) << next;
  for (std::int64_t i = 1; i <= 10; ++i) EXPECT_EQ(chan->Receive()->Time, i);
}

// The RPC client's records carry the base name of its source file, which
// the terminal form shows.
TEST(RPCClientLog, RecordsCarryThePrefixClient) {
  // The terminal form shows each record's source base name in colour, which here must read
  // "client:".
  LogCapture log(/*terminal=*/true);
  ScriptedPeer peer;
  RPCClient client(Context{}, peer.TakeClientFd());
  // With a null profile, all four Connect records are sent as null.
  auto connect = std::async(std::launch::async, [&] { return client.ConnectProfile(nullptr); });
  EXPECT_EQ(peer.ReadRequest(),
            "{\"method\":\"VPNServiceProxy.Connect\",\"params\":[{\"profile\":null,\"server\":null,"
            "\"credential\":null,\"config\":null}],\"id\":0}\n");
  peer.Reply(0, R"({"status":4})");
  ASSERT_TRUE(connect.get());
  EXPECT_NE(log.Text().find("\x1b[36mclient:\x1b[0m connect status: 4"), std::string::npos)
      << log.Text();
}

// A failed poll ends the process after its record; the commonest case is
// the helper closing the connection.
TEST(RPCClientDeath, FailedPollEndsTheProcess) {
  // The threadsafe style re-executes the test binary for the death statement, because the client
  // starts threads, and a plain fork carries only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The Poll is read but never answered; closing the peer gives the client end-of-file, and the
  // sleep keeps the statement alive until the polling thread logs and ends the process.
  EXPECT_DEATH(
      {
        ScriptedPeer peer;
        RPCClient client(Context{}, peer.TakeClientFd());
        client.StartPolling();
        peer.ReadRequest();
        peer.Close();
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "could not call poll RPC: unexpected EOF");
}

}  // namespace
}  // namespace qirna::rpc
