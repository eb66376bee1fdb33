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
// the buffered bytes first, then the value is decoded from them at once.
// The end of an array or object is looked for quickly (ValueEndFinder) and
// the decoder checks the value whole; whenever the decoder refuses one, and
// before the reader waits for more bytes, ValueScanner checks what there is,
// so that bytes that are not JSON are refused as soon as they arrive, with
// the JSON library's message. Not thread-safe: the connection's reader
// thread is its only user.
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
  // Reads at most `most` bytes: what the socket has, waiting for some when
  // `wait`. False when there were none to read without waiting.
  Result<bool> fill(std::size_t most, bool wait);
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
  ValueEndFinder finder_;
  ValueScanner scanner_;
  simdjson::dom::parser parser_;
  std::optional<JSONDocument> rewritten_;  // a value the JSON library wrote again
};

}  // namespace qirna::rpc
