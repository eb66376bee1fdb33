// Decoding and classifying the helper's replies.
#include "client/vpnctk/rpc/reply.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "client/vpnctk/rpc/conn.h"
#include "common/base/input_text.h"
#include "common/log/text.h"

namespace qirna::rpc {
namespace {

const char* TypeWord(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Deeply nested values print as "..." past this depth, so that a hostile
// value cannot exhaust the reader thread's stack.
constexpr int kMaxTextDepth = 1000;

// Appends the text of `v` until `out` holds `max` bytes: the rest would be
// cut from an error text anyway.
void AppendValueText(std::string& out, const nlohmann::json& v, int depth, std::size_t max) {
  if (out.size() >= max) return;
  if (depth > kMaxTextDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      out += std::string_view(v.get_ref<const std::string&>()).substr(0, max - out.size());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (out.size() >= max) return;
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, item, depth + 1, max);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // Keys are kept sorted by the decoded object.
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (out.size() >= max) return;
        if (!first) out += ' ';
        first = false;
        out += std::string_view(key).substr(0, max - out.size());
        out += ':';
        AppendValueText(out, item, depth + 1, max);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::binary:
      out += "[]";
      return;
    default:
      // Every JSON number reads as a 64-bit float here.
      log::AppendText(out, v.get<double>());
      return;
  }
}

}  // namespace

std::string JSONKind(const nlohmann::json& value) {
  std::string kind = TypeWord(value);
  if (value.is_number()) kind += " " + value.dump();
  return kind;
}

std::string ValueText(const nlohmann::json& value, std::size_t max) {
  std::string out;
  AppendValueText(out, value, 0, max);
  return out;
}

std::string DecoderMessage(const std::exception& e) {
  std::string text = JSONDecoderMessage(e.what());
  // A number too large for a double is quoted whole, without "last read".
  constexpr std::string_view kOverflow = "number overflow parsing '";
  if (text.starts_with(kOverflow) && text.size() > kOverflow.size() && text.ends_with('\'')) {
    const std::string_view number =
        std::string_view(text).substr(kOverflow.size(), text.size() - kOverflow.size() - 1);
    return std::string(kOverflow) + CutInput(number) + '\'';
  }
  return text;
}

Result<Reply> ClassifyReply(nlohmann::json value) {
  if (!value.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + TypeWord(value) + " into a reply object");
  }
  Reply reply;
  if (auto it = value.find("id"); it != value.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) {
      return Fail("json: cannot unmarshal " + JSONKind(*it) +
                  " into reply field id of type uint64");
    }
    reply.Id = it->get<std::uint64_t>();
  }
  const auto error = value.find("error");
  const bool error_null = error == value.end() || error->is_null();
  if (error_null) {
    auto result = value.find("result");
    if (result == value.end() || result->is_null()) return Fail("invalid error <nil>");
    reply.Result = std::move(*result);
    return reply;
  }
  if (!error->is_string()) {
    // Rendered no further than the error text shows of it.
    return Fail("invalid error " + CutInput(ValueText(*error, kMaxQuotedInput + 1)));
  }
  reply.IsError = true;
  reply.Error = error->get<std::string>();
  if (reply.Error.empty()) reply.Error = "unspecified error";
  return reply;
}

ReplyReader::ReplyReader(int fd) : buf_(fd), stream_(&buf_) {}

std::string ReplyTooLargeMessage() {
  return fmt::format("reply larger than the limit of {} bytes", kMaxReplyBytes);
}

ReplyReader::SocketBuf::int_type ReplyReader::SocketBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (at_eof || error || too_large) return traits_type::eof();
  // Never more bytes than the limit leaves for this value.
  const std::size_t left = kMaxReplyBytes - (read_ - value_start_);
  if (left == 0) {
    too_large = true;
    return traits_type::eof();
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, std::min(sizeof buf_, left));
    if (n > 0) {
      read_ += static_cast<std::size_t>(n);
      setg(buf_, buf_, buf_ + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n == 0) {
      at_eof = true;
      return traits_type::eof();
    }
    if (errno == EINTR) continue;
    error = SocketError("read", fd_, errno);
    return traits_type::eof();
  }
}

Result<nlohmann::json> ReplyReader::NextValue() {
  nlohmann::json value;
  buf_.StartValue();
  try {
    stream_ >> value;
  } catch (const nlohmann::json::exception& e) {
    // The parser saw the end of the input: say why the input ended.
    if (buf_.too_large) return Fail(ReplyTooLargeMessage());
    if (buf_.error) return Fail(*buf_.error);
    if (buf_.at_eof) return Fail("unexpected EOF");
    return Fail(DecoderMessage(e));
  }
  return value;
}

Result<Reply> ReplyReader::Next() {
  auto value = NextValue();
  if (!value) return Fail(value.error());
  return ClassifyReply(std::move(*value));
}

}  // namespace qirna::rpc
