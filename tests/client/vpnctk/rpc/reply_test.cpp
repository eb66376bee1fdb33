// The reply reader over a socket pair: the values it finds in the stream and
// the errors it makes from what the peer sent.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/vpnctk/rpc/reply.h"
#include "tests/client/vpnctk/rpc/scripted_peer.h"

namespace qirna::rpc {
namespace {

using testing::ScriptedPeer;

// What `read` makes of a reader of `bytes`, sent by a peer that then closes.
template <class Read>
auto FromPeer(const std::string& bytes, Read read) {
  ScriptedPeer peer;
  const int fd = peer.TakeClientFd();
  std::thread writer([&] {
    peer.Send(bytes);
    peer.Close();
  });
  ReplyReader reader(fd);
  auto result = read(reader);
  writer.join();
  ::close(fd);
  return result;
}

// How the reader fails on the first reply in `bytes`; empty when it does not.
std::string FirstError(const std::string& bytes) {
  return FromPeer(bytes, [](ReplyReader& reader) {
    auto reply = reader.Next();
    return reply ? std::string() : reply.error().Message();
  });
}

// How many values the reader takes from `bytes`, and how it fails after
// them.
std::pair<int, std::string> ReadAll(const std::string& bytes) {
  return FromPeer(bytes, [](ReplyReader& reader) {
    for (int values = 0;; ++values) {
      if (auto value = reader.NextValue(); !value) {
        return std::pair<int, std::string>(values, value.error().Message());
      }
    }
  });
}

// The same from the JSON library reading one value after another from a
// stream: at the end of the stream, also inside a value, "unexpected EOF",
// otherwise the library's message.
std::pair<int, std::string> ReadAllFromStream(const std::string& bytes) {
  std::istringstream in(bytes);
  int values = 0;
  for (;;) {
    nlohmann::json value;
    try {
      in >> value;
    } catch (const nlohmann::json::exception& e) {
      return {values, in.eof() ? "unexpected EOF" : DecoderMessage(e)};
    }
    ++values;
  }
}

// The reader finds the values and refuses bytes that are not JSON exactly
// as the JSON library reading the stream itself does: the same values, the
// same message with the same line and column, at the same byte.
TEST(RPCReplyReader, SameVerdictsAsTheJSONLibraryOnTheStream) {
  const std::string x100(100, 'x');
  const std::string streams[] = {
      R"({"id":1}{"id":2} )"
      "\r\n\t"
      R"( {"id":3,"x":["}",{"y":"\"{"}]})",
      "{\"a\":1}\n\n  {\"b\":\n x}",
      "\xEF\xBB\xBF{}\xEF\xBB\xBF[]",
      "{} \xEF\xBB\xBF{}",
      "{}\xEF\xBB {}",
      R"({"a" "b"} {})",
      R"({"a" 12} {})",
      "[1 2]",
      "hello",
      "[1,]",
      R"({"a":[1,2,{"b":nul}]})",
      R"({"a":1e999})",
      "[" + std::string(400, '1') + "]",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["\q"])",
      "[\"\xC3\x28\"]",
      std::string("[\0]", 3),
      "{\"a\":\"" + x100 + "\x01\"}",
      R"([18446744073709551616,-9223372036854775809,1e-999])",
      // The end of the stream, between values and inside one.
      R"({"a":tru)",
      R"({"a":12)",
      R"({"a" "b)",
      "{}   ",
      "12",
      "1e999",
      "",
  };
  for (const auto& bytes : streams) {
    SCOPED_TRACE(bytes.substr(0, 80));
    EXPECT_EQ(ReadAll(bytes), ReadAllFromStream(bytes));
  }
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
      // A token that holds what reads like the end of the message.
      {"{\"id\":0,\"error\":\"a'; expected " + x100 + "\x01\"}",
       "parse error at line 1, column 131: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"a'; "
       "expected " +
           std::string(50, 'x') + "...'"},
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
    EXPECT_EQ(FirstError(c.reply), c.error);
  }
}

// Replies above 1 MiB, whose room is kept for the replies after them, and
// small ones in between and after (after which the room is given back):
// every reply is read whole and in order, whatever the reader holds.
TEST(RPCReplyReader, LargeAndSmallRepliesInAnyOrder) {
  const auto reply = [](std::uint64_t id, std::size_t text) {
    return R"({"id":)" + std::to_string(id) + R"(,"result":")" + std::string(text, 'x') + "\"}\n";
  };
  std::vector<std::size_t> sizes = {3 << 20, 10, (2 << 20) + 7, 5 << 20, 100};
  for (int i = 0; i < 20; ++i) sizes.push_back(64);
  sizes.push_back(3 << 20);
  sizes.push_back(1);
  std::string stream;
  for (std::size_t i = 0; i < sizes.size(); ++i) stream += reply(i, sizes[i]);
  const auto read = FromPeer(stream, [&](ReplyReader& reader) {
    std::vector<std::pair<std::uint64_t, std::size_t>> got;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto r = reader.Next();
      if (!r) {
        ADD_FAILURE() << i << ": " << r.error().Message();
        break;
      }
      got.emplace_back(r->Id, r->Result.element.get_string().value_unsafe().size());
    }
    return got;
  });
  ASSERT_EQ(read.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(read[i], std::make_pair(static_cast<std::uint64_t>(i), sizes[i]));
  }
}

}  // namespace
}  // namespace qirna::rpc
