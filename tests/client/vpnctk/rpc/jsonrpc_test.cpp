// The JSON-RPC client against a scripted peer on a socket pair: request
// bytes and numbering, reply matching, and how the connection is given up.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/vpnctk/rpc/jsonrpc.h"
#include "client/vpnctk/rpc/records.h"
#include "client/vpnctk/rpc/reply.h"
#include "tests/client/vpnctk/rpc/scripted_peer.h"

namespace qirna::rpc {
namespace {

using testing::ScriptedPeer;

std::vector<std::uint64_t> ReadIdsFrom(ScriptedPeer& peer, int n) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(peer.ReadRequestJSON().at("id").get<std::uint64_t>());
  return ids;
}

// A Status call on its own thread.
std::future<Result<std::int64_t>> StatusAsync(jsonrpc::Client& client) {
  return std::async(std::launch::async, [&client]() -> Result<std::int64_t> {
    StatusResult r;
    auto done = client.Call(kMethodStatus, Params(NoArgs{}), Into(r));
    if (!done) return Fail(done.error());
    return r.Status;
  });
}

// Once given up: a new call fails at once and writes nothing.
void ExpectShutDown(jsonrpc::Client& client, ScriptedPeer& peer) {
  StatusResult r;
  auto later = client.Call(kMethodStatus, Params(NoArgs{}), Into(r));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "connection is shut down");
  EXPECT_TRUE(peer.NothingWithin(std::chrono::milliseconds(50)));
}

class JSONRPCTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = std::make_unique<jsonrpc::Client>(peer_.TakeClientFd()); }

  std::future<Result<std::int64_t>> StatusAsync() { return rpc::StatusAsync(*client_); }
  void ExpectShutDown() { rpc::ExpectShutDown(*client_, peer_); }

  // Waits until the peer has read `n` requests; returns their ids.
  std::vector<std::uint64_t> ReadIds(int n) { return ReadIdsFrom(peer_, n); }

  ScriptedPeer peer_;
  std::unique_ptr<jsonrpc::Client> client_;
};

TEST_F(JSONRPCTest, RequestsAreNumberedFromZeroInWriteOrder) {
  auto auth = std::async(std::launch::async, [&] {
    AuthResult r;
    auto done = client_->Call(kMethodAuth, Params(AuthArgs{"secret"}), Into(r));
    return done && r.Success;
  });
  EXPECT_EQ(peer_.ReadRequest(),
            "{\"method\":\"VPNAuth.Auth\",\"params\":[{\"password\":\"secret\"}],\"id\":0}\n");
  peer_.Reply(0, R"({"success":true})");
  EXPECT_TRUE(auth.get());

  auto poll = std::async(std::launch::async, [&] {
    PollResult r;
    return client_->Call(kMethodPoll, Params(PollArgs{kPollTimeout}), Into(r)).has_value();
  });
  const std::string request = peer_.ReadRequest();
  EXPECT_EQ(request,
            "{\"method\":\"VPNServiceProxy.Poll\",\"params\":[{\"timeout\":10000}],\"id\":1}\n");
  EXPECT_EQ(request.size(), 70u);
  peer_.Reply(1, R"({"events":[]})");
  EXPECT_TRUE(poll.get());
}

// Each row: the reply to a waiting Status call (id 0) while a second call
// (id 1) waits too.
TEST(JSONRPCReplies, Classification) {
  struct Case {
    std::string reply;
    const char* first;  // error of call 0; null for success with status 7
    bool gives_up;      // the connection is given up: call 1 fails with `first`
  } cases[] = {
      {R"({"id":0,"result":{"status":7},"error":null})", nullptr, false},
      {R"({"id":0,"result":[1,2],"error":"boom"})", "boom", false},
      {R"({"id":0,"result":{"status":7},"error":""})", "unspecified error", false},
      {R"({"id":0,"error":""})", "unspecified error", false},
      {R"({"id":0,"result":null,"error":null})", "invalid error <nil>", true},
      {R"({"id":0})", "invalid error <nil>", true},
      // A protocol failure gives up the connection whatever the id.
      {R"({"id":99,"result":null,"error":null})", "invalid error <nil>", true},
      {R"({"id":0,"result":{"status":7},"error":5})", "invalid error 5", true},
      {R"({"id":0,"result":{"status":7},"error":false})", "invalid error false", true},
      {R"({"id":0,"error":{"k":"v"}})", "invalid error map[k:v]", true},
      {R"({"id":0,"error":["a",2]})", "invalid error [a 2]", true},
      // The last of equal keys counts.
      {R"({"id":0,"result":{"status":1,"status":7},"error":"x","error":null})", nullptr, false},
      // Integers beyond 64 bits read as doubles.
      {R"({"id":0,"result":{"status":7,"big":123456789012345678901234567890}})", nullptr, false},
      {R"({"id":18446744073709551616,"result":{"status":7}})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into reply field id of type uint64",
       true},
      // Nesting up to the limit, the reply object counted, and past it; the
      // innermost array empty or not, the slow way for a number beyond 64
      // bits too, and a reply cut short inside.
      {R"({"id":0,"result":{"status":7,"deep":)" + std::string(kMaxDepth - 2, '[') +
           std::string(kMaxDepth - 2, ']') + "}}",
       nullptr, false},
      {R"({"id":0,"result":{"status":7,"deep":)" + std::string(kMaxDepth - 2, '[') + "1" +
           std::string(kMaxDepth - 2, ']') + "}}",
       nullptr, false},
      {R"({"id":0,"result":{"status":7,"big":123456789012345678901234567890,"deep":)" +
           std::string(kMaxDepth - 2, '[') + "1" + std::string(kMaxDepth - 2, ']') + "}}",
       nullptr, false},
      {R"({"id":0,"result":{"status":7,"deep":)" + std::string(kMaxDepth - 1, '[') +
           std::string(kMaxDepth - 1, ']') + "}}",
       "reply nested deeper than the limit of 1024 levels", true},
      {R"({"id":0,"result":{"status":7,"deep":)" + std::string(kMaxDepth - 1, '[') + "1" +
           std::string(kMaxDepth - 1, ']') + "}}",
       "reply nested deeper than the limit of 1024 levels", true},
      {R"({"id":0,"result":{"status":7,"deep":)" + std::string(kMaxDepth - 1, '['),
       "reply nested deeper than the limit of 1024 levels", true},
      // An id written -0 is no unsigned integer, also the slow way.
      {R"({"id":-0,"result":{"status":7}})",
       "json: cannot unmarshal number -0 into reply field id of type uint64", true},
      {R"({"id":-0,"result":{"status":7,"big":123456789012345678901234567890}})",
       "json: cannot unmarshal number -0 into reply field id of type uint64", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 100));
    ScriptedPeer peer;
    jsonrpc::Client client(peer.TakeClientFd());
    auto first = StatusAsync(client);
    ASSERT_EQ(ReadIdsFrom(peer, 1), std::vector<std::uint64_t>{0});
    auto second = StatusAsync(client);
    ASSERT_EQ(ReadIdsFrom(peer, 1), std::vector<std::uint64_t>{1});
    peer.Send(c.reply);
    peer.Send("\n");
    auto r0 = first.get();
    if (c.first == nullptr) {
      ASSERT_TRUE(r0);
      EXPECT_EQ(*r0, 7);
    } else {
      ASSERT_FALSE(r0);
      EXPECT_EQ(r0.error().Message(), c.first);
    }
    if (c.gives_up) {
      auto r1 = second.get();
      ASSERT_FALSE(r1);
      EXPECT_EQ(r1.error().Message(), c.first);
      ExpectShutDown(client, peer);
    } else {
      // Reading went on: call 1 still gets its own reply.
      peer.Reply(1, R"({"status":8})");
      auto r1 = second.get();
      ASSERT_TRUE(r1);
      EXPECT_EQ(*r1, 8);
    }
  }
}

TEST_F(JSONRPCTest, UnknownIdsAreDroppedWithoutDecoding) {
  auto call = StatusAsync();
  ReadIds(1);
  // The result would not decode as a StatusResult: it is never looked at.
  peer_.Send(R"({"id":5,"result":"not a record","error":null})");
  peer_.Send(R"({"id":6,"result":null,"error":"nobody asked"})");
  peer_.Reply(0, R"({"status":3})");
  auto r = call.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
}

TEST_F(JSONRPCTest, RepliesOutOfOrderAreMatchedById) {
  auto a = StatusAsync();
  ReadIds(1);
  auto b = StatusAsync();
  ReadIds(1);
  auto c = StatusAsync();
  ReadIds(1);
  peer_.Reply(2, R"({"status":12})");
  peer_.Reply(0, R"({"status":10})");
  peer_.Reply(1, R"({"status":11})");
  EXPECT_EQ(*a.get(), 10);
  EXPECT_EQ(*b.get(), 11);
  EXPECT_EQ(*c.get(), 12);
}

TEST_F(JSONRPCTest, RepliesWithAndWithoutWhiteSpaceInPieces) {
  auto a = StatusAsync();
  ReadIds(1);
  auto b = StatusAsync();
  ReadIds(1);
  auto c = StatusAsync();
  ReadIds(1);
  const std::string stream = R"({"id":1,"result":{"status":21}}{"id":0,"result":{"status":20}} )"
                             "\r\n\t"
                             R"( {"result":{"status":22},"id":2,"extra":[{"x":"}"}]})";
  for (char ch : stream) peer_.Send(std::string(1, ch));
  EXPECT_EQ(*a.get(), 20);
  EXPECT_EQ(*b.get(), 21);
  EXPECT_EQ(*c.get(), 22);
}

// Several threads call at once; the peer answers in reversed batches. Every
// caller gets the reply to its own request, and the ids on the wire are
// 0, 1, 2, ... in the order the bytes arrive.
TEST_F(JSONRPCTest, ConcurrentCallsMatchedById) {
  constexpr int kThreads = 8, kCalls = 100;
  std::thread server([&] {
    std::vector<nlohmann::json> batch;
    std::uint64_t expect = 0;
    for (int n = 0; n < kThreads * kCalls; ++n) {
      auto req = peer_.ReadRequestJSON();
      EXPECT_EQ(req.at("id").get<std::uint64_t>(), expect++);
      batch.push_back(std::move(req));
      // Answer five at a time, or what there is once the callers wait.
      if (batch.size() == 5 || peer_.NothingWithin(std::chrono::milliseconds(1))) {
        std::reverse(batch.begin(), batch.end());
        for (const auto& r : batch) {
          // Echo the caller's tag so that it can check the reply is its own.
          nlohmann::json result = {{"status", r["id"]}, {"error", r["params"][0]["password"]}};
          peer_.Reply(r["id"].get<std::uint64_t>(), result.dump());
        }
        batch.clear();
      }
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> mismatches{0}, failures{0};
  std::set<std::int64_t> seen_ids;
  std::mutex seen_mu;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string tag = std::to_string(t) + "/" + std::to_string(i);
        VPNResult r;
        if (!client_->Call(kMethodAuth, Params(AuthArgs{tag}), Into(r))) {
          ++failures;
          continue;
        }
        if (r.Error != tag) ++mismatches;
        std::lock_guard lock(seen_mu);
        seen_ids.insert(r.Status);
      }
    });
  }
  for (auto& c : callers) c.join();
  server.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(seen_ids.size(), static_cast<std::size_t>(kThreads * kCalls));
}

TEST_F(JSONRPCTest, EndOfStreamFailsEveryWaitingCall) {
  auto a = StatusAsync();
  ReadIds(1);
  auto b = StatusAsync();
  ReadIds(1);
  peer_.Reply(0, R"({"status":1})");
  EXPECT_EQ(*a.get(), 1);
  peer_.Close();
  auto rb = b.get();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().Message(), "unexpected EOF");
  StatusResult r;
  auto later = client_->Call(kMethodStatus, Params(NoArgs{}), Into(r));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "connection is shut down");
}

TEST_F(JSONRPCTest, EndOfStreamInsideAReply) {
  auto a = StatusAsync();
  ReadIds(1);
  peer_.Send(R"({"id":0,"result":{"sta)");
  peer_.Close();
  auto r = a.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected EOF");
}

// Bytes that are not JSON give the connection up once they have come, also
// inside a reply whose end has not come and while the peer keeps the
// connection open.
TEST(JSONRPCReplies, ReplyThatIsNotJSON) {
  for (const std::string bytes : {"hello\n", R"({"id":0,"result":{"status":x)"}) {
    SCOPED_TRACE(bytes);
    ScriptedPeer peer;
    jsonrpc::Client client(peer.TakeClientFd());
    auto a = StatusAsync(client);
    ReadIdsFrom(peer, 1);
    auto b = StatusAsync(client);
    ReadIdsFrom(peer, 1);
    peer.Send(bytes);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_FALSE(ra);
    ASSERT_FALSE(rb);
    EXPECT_NE(ra.error().Message().find("syntax error"), std::string::npos) << ra.error().Message();
    EXPECT_EQ(ra.error().Message(), rb.error().Message());
    ExpectShutDown(client, peer);
  }
}

TEST_F(JSONRPCTest, ReplyThatIsNotAReplyObject) {
  auto a = StatusAsync();
  ReadIds(1);
  peer_.Send(R"({"id":"0","result":{"status":1}})");
  auto r = a.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "json: cannot unmarshal string into reply field id of type uint64");
  ExpectShutDown();
}

// A reply that with the white space before it is larger than the limit gives
// the connection up as a read failure, before the client holds it whole;
// one of exactly the limit is read.
TEST(JSONRPCLimit, ReplyLargerThanTheLimit) {
  const std::string head = R"({"id":0,"result":{"status":4,"pad":")", tail = R"("},"error":null})";
  struct Case {
    std::size_t space;  // white space before the reply
    std::size_t text;   // bytes of the padding text inside it
    bool read;
  } cases[] = {
      {0, kMaxReplyBytes - head.size() - tail.size(), true},
      {0, kMaxReplyBytes - head.size() - tail.size() + 1, false},
      {kMaxReplyBytes - head.size() - tail.size() - 100, 100, true},
      {kMaxReplyBytes, 10, false},
      // A peer that goes on sending is not read to its end.
      {0, 4 * kMaxReplyBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.space << " + " << c.text);
    ScriptedPeer peer;
    jsonrpc::Client client(peer.TakeClientFd());
    auto call = StatusAsync(client);
    ASSERT_EQ(ReadIdsFrom(peer, 1), std::vector<std::uint64_t>{0});
    // Sends in pieces, and stops when the client no longer reads.
    std::thread writer([&] {
      const std::string space(1 << 20, ' '), text(1 << 20, 'x');
      auto send = [&](const std::string& piece, std::size_t n) {
        for (std::size_t sent = 0; sent < n;) {
          const std::size_t len = std::min(piece.size(), n - sent);
          const ssize_t w = ::send(peer.fd(), piece.data(), len, MSG_NOSIGNAL);
          if (w <= 0) return false;
          sent += static_cast<std::size_t>(w);
        }
        return true;
      };
      send(space, c.space) && send(head, head.size()) && send(text, c.text) &&
          send(tail, tail.size());
    });
    auto r = call.get();
    if (c.read) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, 4);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "reply larger than the limit of 16777216 bytes");
      ExpectShutDown(client, peer);
    }
    // Unblocks a writer that the client no longer reads.
    client.BeginClose();
    writer.join();
  }
}

// A result of the wrong type fails its own call with "reading body " and
// gives the connection up with the decoder's message.
TEST_F(JSONRPCTest, ResultOfTheWrongType) {
  auto a = StatusAsync();
  ReadIds(1);
  auto b = StatusAsync();
  ReadIds(1);
  peer_.Reply(0, R"({"status":"up"})");
  const std::string decoder =
      "json: cannot unmarshal string into StatusResult.status of type int64";
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().Message(), "reading body " + decoder);
  auto rb = b.get();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().Message(), decoder);
  ExpectShutDown();
}

// A write that fails (here: times out half-way) fails its call; later calls
// fail with the same message and write nothing; reading goes on.
TEST(JSONRPCWrite, FailedWriteIsKept) {
  ScriptedPeer peer;
  const int fd = peer.TakeClientFd();
  const timeval tv{0, 100000};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
  jsonrpc::Client client(fd);

  AuthResult r;
  auto big = client.Call(kMethodAuth, Params(AuthArgs{std::string(4 << 20, 'x')}), Into(r));
  ASSERT_FALSE(big);
  const std::string message = big.error().Message();
  EXPECT_TRUE(message.starts_with("write unix ")) << message;
  EXPECT_TRUE(message.ends_with(": write: resource temporarily unavailable")) << message;

  // Drain what got through: part of request 0 and nothing else.
  std::string got;
  char buf[65536];
  while (!peer.NothingWithin(std::chrono::milliseconds(50))) {
    const ssize_t n = ::read(peer.fd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("{\"method\":\"VPNAuth.Auth\""));
  EXPECT_EQ(got.find('\n'), std::string::npos);

  StatusResult s;
  auto later = client.Call(kMethodStatus, Params(NoArgs{}), Into(s));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), message);
  EXPECT_TRUE(peer.NothingWithin(std::chrono::milliseconds(50)));
}

// An argument record that cannot be encoded fails its own request only; its
// number is used all the same.
TEST_F(JSONRPCTest, EncodingFailureUsesItsNumber) {
  const jsonrpc::ParamsEncoder broken{[](std::string&, const void*) -> Result<void> {
                                        return Fail("json: unsupported value: NaN");
                                      },
                                      nullptr};
  StatusResult r;
  auto failed = client_->Call(kMethodStatus, broken, Into(r));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "json: unsupported value: NaN");
  auto next = StatusAsync();
  EXPECT_EQ(ReadIds(1), std::vector<std::uint64_t>{1});
  peer_.Reply(1, R"({"status":2})");
  EXPECT_EQ(*next.get(), 2);
}

TEST(JSONRPCClose, DestroyingTheClientFailsWaitingCalls) {
  ScriptedPeer peer;
  auto client = std::make_unique<jsonrpc::Client>(peer.TakeClientFd());
  std::promise<Result<void>> result;
  std::thread caller([&] {
    StatusResult r;
    result.set_value(client->Call(kMethodStatus, Params(NoArgs{}), Into(r)));
  });
  peer.ReadRequest();
  // The reader fails the call first; the destructor then joins it.
  auto fut = result.get_future();
  std::thread closer([&] { client.reset(); });
  auto r = fut.get();
  caller.join();
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connection is shut down");
}

}  // namespace
}  // namespace qirna::rpc
