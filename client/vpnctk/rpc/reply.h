// Reading the helper's replies: a stream of JSON values on the socket, each
// decoded as a reply object and classified by its "error" and "result".
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>

#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace qirna::rpc {

// A reply that names a request: either its result or its error text.
struct Reply {
  std::uint64_t Id = 0;
  bool IsError = false;
  std::string Error;      // the request's error message when IsError
  nlohmann::json Result;  // not null when !IsError
};

// Turns one decoded JSON value into a reply. Fails, giving the connection
// up, for a value that is not a reply object or whose "error" and "result"
// say neither success nor a request error ("invalid error %v").
Result<Reply> ClassifyReply(nlohmann::json value);

// The text form that "%v" gives a decoded JSON value: "<nil>", true, 1e+06,
// texts bare, [a b], map[k:v] with sorted keys. Stops once the text holds
// `max` bytes, so that a huge value is not rendered only to be cut.
std::string ValueText(const nlohmann::json& value, std::size_t max = std::string::npos);

// How a decoding error names the JSON value it could not take: "null",
// "bool", "string", "array", "object", or "number " and the number.
std::string JSONKind(const nlohmann::json& value);

// Message of a JSON library exception without its "[json.exception...] " tag,
// with any piece of the input it quotes cut to kMaxQuotedInput bytes.
std::string DecoderMessage(const std::exception& e);

// The most bytes one reply may take, with the white space before it. Well
// above any real reply (a Poll reply of 10,000 events is about 1 MiB), and
// small enough that a peer cannot make the client hold much more.
inline constexpr std::size_t kMaxReplyBytes = 16 << 20;

// The error past kMaxReplyBytes.
std::string ReplyTooLargeMessage();

// Reads one JSON value after another from a connected socket; white space
// between values is skipped and none is needed. Not thread-safe: the
// connection's reader thread is its only user.
class ReplyReader final {
 public:
  explicit ReplyReader(int fd);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // The next value. Fails with "unexpected EOF" when the stream ends, also
  // between two values; with the read error; with the syntax message; or,
  // for a value that with the white space before it exceeds kMaxReplyBytes,
  // with ReplyTooLargeMessage().
  Result<nlohmann::json> NextValue();

  // NextValue() and ClassifyReply() together.
  Result<Reply> Next();

 private:
  class SocketBuf final : public std::streambuf {
   public:
    explicit SocketBuf(int fd) : fd_(fd) {}
    bool at_eof = false;
    bool too_large = false;
    std::optional<qirna::Error> error;

    // Starts counting the bytes of the next value.
    void StartValue() { value_start_ = read_ - static_cast<std::size_t>(egptr() - gptr()); }

   protected:
    int_type underflow() override;

   private:
    int fd_;
    std::size_t read_ = 0;         // bytes read from the socket so far
    std::size_t value_start_ = 0;  // where the current value's bytes began
    char buf_[16 * 1024];
  };

  SocketBuf buf_;
  std::istream stream_;
};

}  // namespace qirna::rpc
