// The reply reader over a socket pair: the errors it makes from what the
// peer sent.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "client/vpnctk/rpc/reply.h"
#include "tests/rpc/scripted_peer.h"

namespace qirna::rpc {
namespace {

using testing::ScriptedPeer;

// The reader's verdict on `bytes` sent by a peer that then closes.
Result<Reply> ReadOne(const std::string& bytes) {
  ScriptedPeer peer;
  const int fd = peer.TakeClientFd();
  std::thread writer([&] {
    peer.Send(bytes);
    peer.Close();
  });
  ReplyReader reader(fd);
  auto reply = reader.Next();
  writer.join();
  ::close(fd);
  return reply;
}

// Error texts quote at most 64 bytes of what the peer sent, then "...";
// texts of ordinary size are unchanged.
TEST(RPCReplyReader, ErrorTextsQuoteAtMost64BytesOfInput) {
  const std::string x100(100, 'x'), x63(63, 'x'), e40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\u00e9";
    return s;
  }();
  struct Case {
    std::string reply, error;
  } cases[] = {
      // The decoder's token after "last read".
      {"{\"id\":0,\"error\":\"abc\x01\"}",
       "parse error at line 1, column 21: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"abc<U+0001>'"},
      {"{\"id\":0,\"error\":\"" + x100 + "\x01\"}",
       "parse error at line 1, column 118: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"" +
           x63 + "...'"},
      // A number too large for a double.
      {"[1e999]", "number overflow parsing '1e999'"},
      {"[" + std::string(400, '1') + "]",
       "number overflow parsing '" + std::string(64, '1') + "...'"},
      // A non-string "error" in its "%v" form.
      {R"({"id":0,"error":{"k":[1,"v"]}})", "invalid error map[k:[1 v]]"},
      {"{\"id\":0,\"error\":[\"" + std::string(62, 'a') + "\"]}",
       "invalid error [" + std::string(62, 'a') + "]"},
      {"{\"id\":0,\"error\":[\"" + std::string(63, 'a') + "\"]}",
       "invalid error [" + std::string(63, 'a') + "..."},
      {"{\"id\":0,\"error\":{\"" + x100 + "\":1}}",
       "invalid error map[" + std::string(60, 'x') + "..."},
      {"{\"id\":0,\"error\":[[1,2],\"" + x100 + "\"]}",
       "invalid error [[1 2] " + std::string(57, 'x') + "..."},
      // Cut before a UTF-8 sequence that would not fit whole.
      {"{\"id\":0,\"error\":[\"" + e40 + "\"]}", "invalid error [" + e40.substr(0, 62) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 80));
    auto r = ReadOne(c.reply);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace qirna::rpc
