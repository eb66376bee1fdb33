// Reading, decoding and classifying the helper's replies.
#include "client/vpnctk/rpc/reply.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/vpnctk/rpc/conn.h"
#include "common/base/input_text.h"

namespace qirna::rpc {
namespace {

using simdjson::dom::element_type;

// The buffer's size between large replies, and the room after the data that
// the decoder may read (it loads whole blocks).
constexpr std::size_t kInitialBuffer = 64 << 10;
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
// Room for replies up to this size is kept for good. Room for larger ones
// is kept for the replies that follow, so that a run of large replies does
// not allocate and fault in its memory each time; it is given back once
// kGiveBackAfter replies in a row have fitted below kKeepBelow.
constexpr std::size_t kKeepBelow = 1 << 20;
constexpr int kGiveBackAfter = 16;

// Takes the JSON library's parse of bytes that are not JSON for nothing but
// its error: nothing is built.
struct ErrorOnly {
  std::string message;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::json::exception& e) {
    // The token the message quotes is known here: it is cut exactly, even
    // when it holds text that reads like the rest of the message.
    message = JSONDecoderMessage(e.what(), token);
    return false;
  }
};

// The JSON library's message for `bytes`, which the scanner refused: the
// same message, with the same line and column, as when it read them from
// the stream itself.
std::string SyntaxMessage(std::string_view bytes) {
  ErrorOnly sax;
  const bool accepted = nlohmann::json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &sax,
                                                  nlohmann::json::input_format_t::json, false);
  if (accepted || sax.message.empty()) return "syntax error";
  return sax.message;
}

// Whether the last "id" of the reply object in `text` is written with a
// minus sign. The decoder reads -0 as 0, which the protocol's unsigned id
// must not take.
bool IdWrittenNegative(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const simdjson::padded_string padded(text);
  simdjson::ondemand::parser parser;
  if (parser.allocate(padded.size(), kDecoderDepth)) return false;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object object;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(object)) return false;
  bool negative = false;
  for (auto next : object) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (std::move(next).get(field) || field.unescaped_key().get(key)) return false;
    if (key == "id") negative = field.value().raw_json_token().starts_with('-');
  }
  return negative;
}

}  // namespace

std::string DecoderMessage(const std::exception& e) {
  return JSONDecoderMessage(e.what());
}

std::string ReplyTooLargeMessage() {
  return fmt::format("reply larger than the limit of {} bytes", kMaxReplyBytes);
}

std::string ReplyTooDeepMessage() {
  return fmt::format("reply nested deeper than the limit of {} levels", kMaxDepth);
}

Result<Reply> ClassifyReply(JSONValue value) {
  const auto v = value.element;
  if (!v.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into a reply object", TypeWord(v)));
  }
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "error", "result"};
  const auto [id, error, result] = LastFields(ObjectOf(v), kKeys);
  Reply reply;
  if (const auto n = NonNull(id)) {
    if (n->type() == element_type::UINT64) {
      reply.Id = n->get_uint64().value_unsafe();
    } else if (n->type() == element_type::INT64 && n->get_int64().value_unsafe() > 0) {
      reply.Id = static_cast<std::uint64_t>(n->get_int64().value_unsafe());
    } else if (n->type() == element_type::INT64 && n->get_int64().value_unsafe() == 0) {
      if (IdWrittenNegative(value.text)) {
        return Fail("json: cannot unmarshal number -0 into reply field id of type uint64");
      }
    } else {
      return Fail("json: cannot unmarshal " + JSONKind(*n) + " into reply field id of type uint64");
    }
  }
  const auto e = NonNull(error);
  if (!e) {
    const auto r = NonNull(result);
    if (!r) return Fail("invalid error <nil>");
    reply.Result = JSONValue{*r, {}};
    return reply;
  }
  if (e->type() != element_type::STRING) {
    // Rendered no further than the error text shows of it.
    return Fail("invalid error " + CutInput(ValueText(*e, kMaxQuotedInput + 1)));
  }
  reply.IsError = true;
  // The helper's text becomes the call's error, which records and
  // notifications show: cut as they show a peer's text.
  reply.Error = CutText(e->get_string().value_unsafe(), kMaxShownText);
  if (reply.Error.empty()) reply.Error = "unspecified error";
  return reply;
}

ReplyReader::ReplyReader(int fd)
    : fd_(fd), buf_(new char[kInitialBuffer + kPadding]), cap_(kInitialBuffer + kPadding) {
  // Room for an ordinary reply, and the nesting the scanner lets through.
  // Failing here, it allocates again for the first reply.
  (void)!parser_.allocate(kInitialBuffer, kDecoderDepth);
}

Result<bool> ReplyReader::fill(std::size_t most) {
  if (end_ + kPadding == cap_) {
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      const std::size_t cap = std::min(2 * (cap_ - kPadding), kMaxReplyBytes) + kPadding;
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
  }
  const std::size_t want = std::min(cap_ - kPadding - end_, most);
  for (;;) {
    const ssize_t n = ::recv(fd_, buf_.get() + end_, want, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return Fail(SocketError("read", fd_, errno));
  }
}

void ReplyReader::shrink() {
  rewritten_.reset();
  if (small_in_row_ < kGiveBackAfter) return;
  if (cap_ > kKeepBelow + kPadding && end_ - begin_ <= kInitialBuffer) {
    std::unique_ptr<char[]> smaller(new char[kInitialBuffer + kPadding]);
    std::memcpy(smaller.get(), buf_.get() + begin_, end_ - begin_);
    buf_ = std::move(smaller);
    cap_ = kInitialBuffer + kPadding;
    end_ -= begin_;
    begin_ = 0;
  }
  if (parser_.capacity() > kKeepBelow) {
    parser_ = simdjson::dom::parser();
    // Failing here, it allocates again for the first reply.
    (void)!parser_.allocate(kInitialBuffer, kDecoderDepth);
  }
}

JSONValue ReplyReader::taken(simdjson::dom::element element, std::string_view text,
                             std::size_t used) {
  begin_ += used;
  in_value_ = false;
  small_in_row_ = used <= kKeepBelow ? small_in_row_ + 1 : 0;
  return JSONValue{element, text};
}

simdjson::simdjson_result<simdjson::dom::element> ReplyReader::parse(std::string_view value) {
  // Grown as the buffer grows, not to each larger reply's own size.
  if (value.size() > parser_.capacity()) {
    const std::size_t room =
        std::max(value.size(), std::min(2 * parser_.capacity(), kMaxReplyBytes));
    // Failing here, the decoder tries again at the reply's own size.
    (void)!parser_.allocate(room, kDecoderDepth);
  }
  // The buffer holds kPadding bytes after its data, as the decoder needs.
  return parser_.parse(reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), false);
}

Result<JSONValue> ReplyReader::decode(std::string_view region, const ScanResult& scan) {
  const std::string_view value = region.substr(scan.begin, scan.end - scan.begin);
  const auto parsed = parse(value);
  if (!parsed.error()) return taken(parsed.value_unsafe(), value, scan.end);
  // The scanner checked the syntax, so the decoder refused a number that it
  // cannot hold (an integer beyond 64 bits): decoded the slow way. The text
  // keeps what came before the value, for the line and column of an error.
  rewritten_.emplace();
  auto slow = rewritten_->Parse(region.substr(0, scan.end));
  if (!slow) return slow;
  return taken(slow->element, slow->text, scan.end);
}

Result<std::optional<JSONValue>> ReplyReader::TryNextValue(bool check) {
  if (!in_value_) {
    if (begin_ == end_) begin_ = end_ = 0;
    shrink();
    finder_.Reset();
    scanner_.Reset();
    quick_ = true;
    checked_ = 0;
    in_value_ = true;
  }
  for (;;) {
    const std::string_view region(buf_.get() + begin_, end_ - begin_);
    if (quick_ && !eof_) {
      const auto found = finder_.Find(region);
      if (found.status == ValueEndFinder::Status::Found && !finder_.MayBeTooDeep()) {
        const std::string_view value = region.substr(found.begin, found.end - found.begin);
        const auto parsed = parse(value);
        if (!parsed.error()) return taken(parsed.value_unsafe(), value, found.end);
        // Not JSON, or a number the decoder cannot hold: the scanner tells.
        quick_ = false;
      } else if (found.status != ValueEndFinder::Status::NeedMore) {
        // Not an array or object, or one whose depth the scanner must check.
        quick_ = false;
      }
    }
    if (!eof_ && region.size() < kMaxReplyBytes) {
      auto more = fill(kMaxReplyBytes - region.size());
      if (!more) return Fail(more.error());
      if (*more) continue;
    }
    // All the bytes there are for now. While the finder looks for the end,
    // they are checked only when asked, or when no more may come. At the end
    // of the stream, where only a top-level number can end, the scanner is
    // told so only once the bytes alone do not decide.
    if (quick_ && !check && !eof_ && region.size() < kMaxReplyBytes) return std::nullopt;
    ScanResult scan = scanner_.Scan(region, false);
    const bool at_end = scan.status == ScanStatus::NeedMore && eof_;
    if (at_end) scan = scanner_.Scan(region, true);
    switch (scan.status) {
      case ScanStatus::Complete: {
        auto value = decode(region, scan);
        if (!value) return Fail(value.error());
        return *value;
      }
      case ScanStatus::Invalid:
        // The parser, too, saw the end of its input then.
        if (at_end) return Fail("unexpected EOF");
        return Fail(SyntaxMessage(region));
      case ScanStatus::TooDeep:
        return Fail(ReplyTooDeepMessage());
      case ScanStatus::NeedMore:
        break;
    }
    if (eof_) return Fail("unexpected EOF");
    if (region.size() >= kMaxReplyBytes) return Fail(ReplyTooLargeMessage());
    checked_ = region.size();
    return std::nullopt;
  }
}

bool ReplyReader::Unchecked() const {
  // Before the finder has begun a value it has seen white space alone.
  return in_value_ && finder_.Started() && end_ - begin_ > checked_;
}

Result<std::optional<Reply>> ReplyReader::TryNext(bool check) {
  auto value = TryNextValue(check);
  if (!value) return Fail(value.error());
  if (!*value) return std::nullopt;
  auto reply = ClassifyReply(**value);
  if (!reply) return Fail(reply.error());
  return std::move(*reply);
}

Result<JSONValue> ReplyReader::NextValue() {
  for (;;) {
    auto value = TryNextValue(true);
    if (!value) return Fail(value.error());
    if (*value) return **value;
    WaitReadable(fd_);
  }
}

Result<Reply> ReplyReader::Next() {
  auto value = NextValue();
  if (!value) return Fail(value.error());
  return ClassifyReply(*value);
}

void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Interrupted, it returns and the caller reads or looks again.
  ::poll(&p, 1, -1);
}

}  // namespace qirna::rpc
