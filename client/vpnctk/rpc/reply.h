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
// when its user is about to wait for more bytes, ValueScanner checks what
// there is, so that bytes that are not JSON are refused once they have
// come, with the JSON library's message. Not thread-safe: one thread at a
// time.
class ReplyReader final {
 public:
  explicit ReplyReader(int fd);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The next value, valid until the next call, once all its bytes have come;
  // none while more are needed and the socket has none now. Never waits.
  // Fails with "unexpected EOF" when the stream ends, also between two
  // values; with the read error; with the JSON decoder's message for bytes
  // that are not JSON; or with ReplyTooLargeMessage() or
  // ReplyTooDeepMessage(). After a failure the reader is not to be used.
  // Bytes that are not JSON are refused as soon as they are read when
  // `check`; otherwise, while the end of an array or object is looked for,
  // only once they are known to be the whole value, or with `check` later.
  Result<std::optional<JSONValue>> TryNextValue(bool check);
  // TryNextValue() and ClassifyReply() together.
  Result<std::optional<Reply>> TryNext(bool check);
  // Whether bytes of a value read so far are still to be checked.
  bool Unchecked() const;

  // The same, checking, and waiting for the socket until a value or a
  // failure comes.
  Result<JSONValue> NextValue();
  Result<Reply> Next();

 private:
  // Reads at most `most` bytes, what the socket has without waiting. False
  // when it had none.
  Result<bool> fill(std::size_t most);
  // Decodes the value the scanner found; the reader moves past it.
  Result<JSONValue> decode(std::string_view region, const ScanResult& scan);
  simdjson::simdjson_result<simdjson::dom::element> parse(std::string_view value);
  // Moves past a value whose bytes, with the white space before them, are
  // `used`.
  JSONValue taken(simdjson::dom::element element, std::string_view text, std::size_t used);
  // Gives back the room that large replies took once they stop coming.
  void shrink();

  const int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;    // bytes in buf_, the padding after the data included
  std::size_t begin_ = 0;  // where the next value's bytes begin
  std::size_t end_ = 0;    // where the data ends
  bool eof_ = false;
  bool in_value_ = false;    // the finder and the scanner hold a value's state
  bool quick_ = true;        // the finder's candidates are worth decoding
  std::size_t checked_ = 0;  // the value's bytes that the scanner has seen
  int small_in_row_ = 0;     // replies in a row of at most kKeepBelow bytes
  ValueEndFinder finder_;
  ValueScanner scanner_;
  simdjson::dom::parser parser_;
  std::optional<JSONDocument> rewritten_;  // a value the JSON library wrote again
};

// Waits until `fd` has bytes to read or an end of stream or error to report.
void WaitReadable(int fd);

}  // namespace qirna::rpc
