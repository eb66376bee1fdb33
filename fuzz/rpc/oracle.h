// What the fuzz targets of the reply reader hold its answers against: the
// JSON library's (nlohmann) own parser, run over the same bytes, and the
// fuzzer's input cut into the pieces a peer sends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "client/vpnctk/rpc/reply.h"
#include "client/vpnctk/rpc/scan.h"
#include "common/base/input_text.h"

namespace qirna::rpc::fuzz {

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "rpc fuzz: %s\n", what);
  std::abort();
}

// The input: two bytes of settings, the number of cuts K, K bytes that each
// give a piece's length (the low 7 bits) and whether the reader is to check
// the bytes after it (the high bit), then the stream, whose bytes after the
// last cut are the last piece. Seeds are the same with K = 0 or with the cuts
// where the client's reads were cut.
//
// When `pad` and the first settings byte has its five high bits set, the
// first piece grows by kPad bytes, spaces or (bit 2) its own last byte:
// white space, strings, numbers or nesting larger than the reader's first
// buffer of 64 KiB, from an input that stays small. Such runs are slow to
// parse, hence rare.
struct Input {
  std::uint8_t flags = 0;
  std::uint8_t kinds = 0;
  std::string stream;
  struct Piece {
    std::size_t begin = 0, size = 0;
    bool check = false;
  };
  std::vector<Piece> pieces;

  std::string_view Bytes(const Piece& piece) const {
    return std::string_view(stream).substr(piece.begin, piece.size);
  }
};

inline constexpr std::size_t kPad = 80 << 10;

inline Input Split(const std::uint8_t* data, std::size_t size, bool pad = false) {
  Input in;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto take = [&]() -> std::uint8_t {
    if (rest.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  };
  in.flags = take();
  in.kinds = take();
  const std::size_t cuts = take();
  const std::string_view lengths = rest.substr(0, cuts);
  rest.remove_prefix(lengths.size());
  auto add = [&](std::string_view bytes, bool check) {
    in.pieces.push_back({in.stream.size(), bytes.size(), check});
    in.stream += bytes;
  };
  for (const char c : lengths) {
    const auto b = static_cast<std::uint8_t>(c);
    const std::size_t n = std::min<std::size_t>(b & 0x7F, rest.size());
    add(rest.substr(0, n), (b & 0x80) != 0);
    rest.remove_prefix(n);
  }
  if (!rest.empty() || in.pieces.empty()) add(rest, false);
  if (pad && (in.flags & 0xF8) == 0xF8) {
    Input::Piece& first = in.pieces.front();
    const bool repeat = (in.flags & 4) != 0 && first.size != 0;
    in.stream.insert(first.size, kPad, repeat ? in.stream[first.size - 1] : ' ');
    first.size += kPad;
    for (std::size_t i = 1; i < in.pieces.size(); ++i) in.pieces[i].begin += kPad;
  }
  return in;
}

// A pointer into the bytes that counts the bytes the parser takes and notes
// when it looks past the last one.
struct Tally {
  std::size_t read = 0;
  bool reached_end = false;
};

class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, Tally* tally) : p_(p), tally_(tally) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++tally_->read;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // The parser compares with the end before each byte it takes.
  bool operator==(const CountingIterator& other) const {
    const bool at_end = p_ == other.p_;
    if (at_end) tally_->reached_end = true;
    return at_end;
  }
  bool operator!=(const CountingIterator& other) const { return !(*this == other); }

 private:
  const char* p_;
  Tally* tally_;
};

// The parser's message as the client shows it: without the leading
// "[json.exception...] " tag, and with the token it quotes (the parser names
// it) cut to kMaxQuotedInput bytes by CutInput.
inline std::string Shown(std::string_view what, const std::string& token) {
  what.remove_prefix(what.find("] ") + 2);
  std::string out(what);
  for (const std::string opener : {"last read: '", "number overflow parsing '"}) {
    if (const auto at = out.find(opener + token + "'"); at != std::string::npos) {
      out.replace(at + opener.size(), token.size(), CutInput(token));
      break;
    }
  }
  return out;
}

// The parser's events into a value, with the nesting counted: the parse is
// stopped at the bracket that opens past kMaxDepth, where the scanner stops.
class Builder {
 public:
  using json = nlohmann::json;

  explicit Builder(json& value) : dom_(value, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return number() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return number() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) {
    return number() && dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::json::exception& e) {
    failed = true;
    error_id = e.id;
    message = Shown(e.what(), token);
    return false;
  }

  bool top_number = false;  // the value is a number at the top level
  bool too_deep = false;
  bool failed = false;
  int error_id = 0;
  int depth() const { return depth_; }
  std::string message;

 private:
  bool number() {
    if (depth_ == 0) top_number = true;
    return true;
  }
  bool open() {
    if (++depth_ > kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
};

// The parser's verdict on the first value in `bytes`, in ScanValue's terms.
struct Verdict {
  ScanResult scan;
  nlohmann::json value;  // Complete: the value
  std::string message;   // Invalid: the parser's message, as the reader gives it
};

// Runs the parser over `bytes`, without a check of what follows the value,
// and reads its verdict as ScanValue's contract states it: the value ends
// where the parser stopped reading (a number at the top level one byte
// before, at the byte that ended it, or at the end when `final`); bytes that
// the parser refuses before it has looked past the last one are Invalid
// there, a refusal at the end means more are needed (or, for a number at
// the top level beyond a double's range when `final`, Invalid at the end);
// the bracket that opens past kMaxDepth is TooDeep.
inline Verdict FirstValue(std::string_view bytes, bool final) {
  Verdict v;
  Tally tally;
  Builder builder(v.value);
  const bool ok = nlohmann::json::sax_parse(CountingIterator(bytes.data(), &tally),
                                            CountingIterator(bytes.data() + bytes.size(), &tally),
                                            &builder, nlohmann::json::input_format_t::json, false);
  if (builder.too_deep) {
    v.scan = {ScanStatus::TooDeep, 0, tally.read - 1};
    return v;
  }
  if (ok && !builder.failed) {
    std::size_t begin = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (begin < bytes.size() && (bytes[begin] == ' ' || bytes[begin] == '\t' ||
                                    bytes[begin] == '\n' || bytes[begin] == '\r')) {
      ++begin;
    }
    std::size_t end = tally.read;
    if (builder.top_number) {
      if (tally.reached_end && !final) return {};
      if (!tally.reached_end) --end;
    }
    v.scan = {ScanStatus::Complete, begin, end};
    return v;
  }
  v.message = builder.message;
  if (!tally.reached_end) {
    v.scan = {ScanStatus::Invalid, 0, tally.read};
  } else if (final && builder.error_id == 406 && builder.depth() == 0) {
    v.scan = {ScanStatus::Invalid, 0, bytes.size()};
  }
  return v;
}

// A decoded value in the JSON library's terms, for comparing with the
// parser's.
inline nlohmann::json ToNlohmann(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      auto out = nlohmann::json::array();
      // Named: value_unsafe() gives a reference into the temporary result,
      // which a range-for over it would outlive.
      const simdjson::dom::array array = e.get_array().value_unsafe();
      for (const auto item : array) out.push_back(ToNlohmann(item));
      return out;
    }
    case element_type::OBJECT: {
      auto out = nlohmann::json::object();
      const simdjson::dom::object object = e.get_object().value_unsafe();
      // The last of equal keys counts, as in the parser's value.
      for (const auto field : object) {
        out[std::string(field.key)] = ToNlohmann(field.value);
      }
      return out;
    }
    case element_type::INT64:
      return e.get_int64().value_unsafe();
    case element_type::UINT64:
      return e.get_uint64().value_unsafe();
    case element_type::DOUBLE:
      return e.get_double().value_unsafe();
    case element_type::STRING:
      return std::string(e.get_string().value_unsafe());
    case element_type::BOOL:
      return e.get_bool().value_unsafe();
    case element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

}  // namespace qirna::rpc::fuzz
