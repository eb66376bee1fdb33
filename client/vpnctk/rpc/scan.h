// Finding where one JSON value ends in a stream of bytes, before any of it
// is decoded: the reply reader decodes each reply from the contiguous bytes
// that this finds, and refuses malformed input as soon as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qirna::rpc {

// The deepest nesting of arrays and objects a value may have. No reply of
// the protocol comes near it; the bound keeps every later step (decoding,
// error texts) from recursing or allocating without end.
inline constexpr int kMaxDepth = 1024;

enum class ScanStatus : std::uint8_t {
  Complete,  // [begin, end) holds one whole value
  NeedMore,  // the bytes so far may begin a value: more are needed
  Invalid,   // the bytes before `end` show that this is not JSON
  TooDeep,   // the byte at `end` opens an array or object past kMaxDepth
};

struct ScanResult {
  ScanStatus status = ScanStatus::NeedMore;
  // Complete: the value's first byte, after the optional byte-order mark and
  // the white space before it.
  std::size_t begin = 0;
  // Complete: one past the value's last byte. Invalid: one past the last
  // byte needed to tell (the parser, too, refuses once it has read up to
  // there and not before). TooDeep: the offset of the bracket. NeedMore: 0.
  std::size_t end = 0;
};

// Looks for the first JSON value in `bytes`: an optional UTF-8 byte-order
// mark (EF BB BF) at offset 0, white space (space, tab, line feed, carriage
// return), then one value as RFC 8259 writes it, with strings of well-formed
// UTF-8 without raw control characters, only the standard escapes, and \u
// escapes whose surrogates come in pairs. Refuses what nlohmann's parser
// refuses, having read the same bytes (a token out of place is read whole
// first, as the parser does), with one exception: nesting past kMaxDepth is
// TooDeep. A number beyond a double's range is refused, as the parser
// refuses it; an integer beyond 64 bits is well formed here and left to the
// decoder. A NUL byte outside a string is refused, as the parser takes it
// for the end of its input. Nothing after the value is looked at, except
// that a number at the top level ends only at a byte that cannot continue it
// or, when `final` says that no byte will follow, at the end of `bytes`.
// Never reads outside `bytes`; uses no recursion.
ScanResult ScanValue(std::string_view bytes, bool final = false);

// ScanValue over bytes that arrive in pieces. Each call is given all the
// bytes so far, starting at the same byte and with the earlier ones
// unchanged; it goes on where the last call stopped, so that a long value is
// looked at once however it arrives. After Complete, Invalid or TooDeep,
// Reset() before the next value.
class ValueScanner final {
 public:
  ScanResult Scan(std::string_view bytes, bool final);
  void Reset() { *this = ValueScanner(); }

 private:
  enum class Mode : std::uint8_t {
    Start,        // the optional byte-order mark
    Value,        // white space, then a value
    ArrayFirst,   // after "[": a value or "]"
    ObjectFirst,  // after "{": a key or "}"
    Key,          // after "," in an object: a key
    Colon,        // after a key
    After,        // after a value: "," or the closing bracket
    String,
    Number,
    Literal,
  };

  // Whether the number that ends before `end` could be beyond a double's
  // range.
  bool MayOverflow(std::size_t end) const;
  bool TopIsObject() const { return (stack_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

  std::size_t pos_ = 0;    // where the next call goes on
  std::size_t begin_ = 0;  // the top-level value's first byte
  Mode mode_ = Mode::Start;
  bool key_ = false;      // the string being scanned is an object key
  bool doomed_ = false;   // the token being scanned is out of place
  std::uint8_t sub_ = 0;  // the number's part, or the literal's next byte
  const char* literal_ = nullptr;
  std::size_t token_ = 0;  // where the string, number or literal began
  int depth_ = 0;
  std::uint64_t stack_[(kMaxDepth + 63) / 64] = {};  // bit set: an object
};

// A quick look for the end of a top-level array or object that checks
// nothing but strings, escapes and the balance of brackets, 64 bytes at a
// time. On bytes that are JSON it finds the end that ValueScanner finds; on
// others its answer means nothing, so the reader hands the bytes it finds to
// the decoder, which checks them whole, and asks ValueScanner whenever the
// decoder refuses them, or to check the bytes of a value still arriving.
class ValueEndFinder final {
 public:
  enum class Status : std::uint8_t {
    Found,     // a candidate value at [begin, end)
    NeedMore,  // no end in the bytes so far
    NotFound,  // the value is not an array or object: ask ValueScanner
  };
  struct Result {
    Status status = Status::NeedMore;
    std::size_t begin = 0, end = 0;
  };

  // Each call is given all the bytes so far, as ValueScanner::Scan is.
  Result Find(std::string_view bytes);
  void Reset() { *this = ValueEndFinder(); }
  // Whether a value has begun: more than white space has come.
  bool Started() const { return started_; }
  // Whether the arrays and objects seen so far may nest deeper than
  // kMaxDepth (the bound is reached within 64 bytes of a bracket).
  bool MayBeTooDeep() const { return deep_; }

 private:
  // Looks at the 64 bytes at `block`, the first of which is at `offset`;
  // the end's offset when the depth comes back to 0 there, else 0.
  std::size_t Block(const char* block, std::size_t offset);

  bool started_ = false;
  bool deep_ = false;
  std::size_t pos_ = 0;  // the next block's first byte
  std::size_t begin_ = 0;
  long depth_ = 0;
  std::uint64_t in_string_ = 0;  // all ones when the last block ended in a string
  std::uint64_t escaped_ = 0;    // 1 when the next block's first byte is escaped
};

}  // namespace qirna::rpc
