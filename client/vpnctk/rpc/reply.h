// Reading the helper's replies: a stream of JSON values on the socket, each
// decoded from its own contiguous bytes as a reply object and classified by
// its "error" and "result".
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <simdjson.h>

#include "client/vpnctk/rpc/scan.h"
#include "client/vpnctk/rpc/value.h"
#include "common/base/error.h"

namespace qirna::rpc {

// A reply that names a request: either its result or its error text.
struct Reply {
  std::uint64_t Id = 0;
  bool IsError = false;
  std::string Error;  // the request's error message when IsError
  JSONValue Result;   // not null when !IsError; valid until the next reply
};

// Turns one decoded JSON value into a reply. Fails, giving the connection
// up, for a value that is not a reply object or whose "error" and "result"
// say neither success nor a request error ("invalid error %v").
Result<Reply> ClassifyReply(JSONValue value);

// Message of a JSON library exception without its "[json.exception...] " tag,
// with any piece of the input it quotes cut to kMaxQuotedInput bytes.
std::string DecoderMessage(const std::exception& e);

// The most bytes one reply may take, with the white space before it. Well
// above any real reply (a Poll reply of 10,000 events is about 1 MiB), and
// small enough that a peer cannot make the client hold much more.
inline constexpr std::size_t kMaxReplyBytes = 16 << 20;

// The error past kMaxReplyBytes.
std::string ReplyTooLargeMessage();
// The error for a value nested deeper than kMaxDepth.
std::string ReplyTooDeepMessage();

// Reads one JSON value after another from a connected socket; white space
// between values is skipped and none is needed. Each value's end is found in
// the buffered bytes first (ValueScanner), then the value is decoded from
// them at once. Not thread-safe: the connection's reader thread is its only
// user.
class ReplyReader final {
 public:
  explicit ReplyReader(int fd);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The next value, valid until the next call. Fails with "unexpected EOF"
  // when the stream ends, also between two values; with the read error; with
  // the JSON decoder's message for bytes that are not JSON; or with
  // ReplyTooLargeMessage() or ReplyTooDeepMessage().
  Result<JSONValue> NextValue();

  // NextValue() and ClassifyReply() together.
  Result<Reply> Next();

 private:
  // Reads what the socket has, at most `most` bytes.
  Result<void> fill(std::size_t most);
  Result<JSONValue> decode(std::string_view region, const ScanResult& scan);
  // Gives back the room that one large reply took.
  void shrink();

  const int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;    // bytes in buf_, the padding after the data included
  std::size_t begin_ = 0;  // where the next value's bytes begin
  std::size_t end_ = 0;    // where the data ends
  bool eof_ = false;
  std::optional<qirna::Error> read_error_;
  ValueScanner scanner_;
  simdjson::dom::parser parser_;
  std::optional<JSONDocument> rewritten_;  // a value the JSON library wrote again
};

}  // namespace qirna::rpc
