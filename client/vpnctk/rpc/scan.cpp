// The value-end scanner: a resumable state machine over JSON's grammar, with
// fast paths for the long runs (string contents, digits) that make up most
// of a large reply.
#include "client/vpnctk/rpc/scan.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qirna::rpc {
namespace {

// Number parts, in ValueScanner::sub_.
enum : std::uint8_t {
  kMinus,     // after "-": a digit
  kZero,      // after a leading 0: ".", "e" or the end
  kInt,       // in the integer digits
  kDot,       // after ".": a digit
  kFraction,  // in the fraction digits
  kE,         // after "e": a sign or a digit
  kExpSign,   // after the exponent's sign: a digit
  kExponent,  // in the exponent digits
};

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool IsDigit(unsigned char c) {
  return static_cast<unsigned>(c - '0') < 10u;
}
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Past the digits that start at p.
std::size_t SkipDigits(const char* s, std::size_t p, std::size_t n) {
  // Eight at a time: every byte of x in '0'..'9'.
  while (p + 8 <= n) {
    std::uint64_t x;
    std::memcpy(&x, s + p, 8);
    if (((x & 0xF0F0F0F0F0F0F0F0) | (((x + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
        0x3333333333333333)
      break;
    p += 8;
  }
  while (p < n && IsDigit(static_cast<unsigned char>(s[p]))) ++p;
  return p;
}

// Past the bytes from p that need no look in a string: not a quote, not a
// backslash, not a control character, plain ASCII.
std::size_t SkipPlain(const char* s, std::size_t p, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                space = _mm_set1_epi8(0x20);
  while (p + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    // A signed compare: bytes from 0x80 up count as below 0x20 too.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(special); mask != 0)
      return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  while (p < n) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// Whether the number `token` (well formed) is beyond a double's range, which
// the parser refuses; one too small for a double reads as 0 there.
bool Overflows(std::string_view token) {
  double value;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), value);
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range either way: the decimal exponent's sign tells which.
  std::size_t i = token.front() == '-' ? 1 : 0;
  long magnitude = 0;  // about the decimal exponent of the first digit
  bool seen = false;   // a digit other than 0
  for (; i < token.size() && IsDigit(static_cast<unsigned char>(token[i])); ++i) {
    if (seen) ++magnitude;
    seen = seen || token[i] != '0';
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && IsDigit(static_cast<unsigned char>(token[i])); ++i) {
      if (seen) break;
      --magnitude;
      seen = token[i] != '0';
    }
    while (i < token.size() && IsDigit(static_cast<unsigned char>(token[i]))) ++i;
  }
  if (i < token.size()) {  // the exponent
    ++i;
    const bool negative = token[i] == '-';
    if (token[i] == '+' || token[i] == '-') ++i;
    long exponent = 0;
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1L << 40);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// How one step inside a string went.
enum class Step : std::uint8_t { Ok, Short, Bad };

// The UTF-8 sequence that starts with the byte at p (0x80 or above):
// well-formed, cut short by the end of the bytes, or bad at `bad`.
Step CheckUTF8(const unsigned char* s, std::size_t p, std::size_t n, std::size_t& next,
               std::size_t& bad) {
  const unsigned char c = s[p];
  int more;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c == 0xE0) {
    more = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    more = 2;
  } else if (c == 0xED) {
    more = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    more = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    more = 3;
  } else if (c == 0xF4) {
    more = 3, hi = 0x8F;
  } else {
    bad = p;
    return Step::Bad;
  }
  for (int i = 1; i <= more; ++i) {
    if (p + i >= n) return Step::Short;
    const unsigned char b = s[p + i];
    if (b < lo || b > hi) {
      bad = p + i;
      return Step::Bad;
    }
    lo = 0x80, hi = 0xBF;
  }
  next = p + 1 + more;
  return Step::Ok;
}

// Four hex digits from p: their value, Short, or Bad at `bad`.
Step CheckHex4(const unsigned char* s, std::size_t p, std::size_t n, unsigned& value,
               std::size_t& bad) {
  value = 0;
  for (std::size_t i = p; i < p + 4; ++i) {
    if (i >= n) return Step::Short;
    const int h = HexValue(s[i]);
    if (h < 0) {
      bad = i;
      return Step::Bad;
    }
    value = value * 16 + static_cast<unsigned>(h);
  }
  return Step::Ok;
}

// The escape that starts with the backslash at p.
Step CheckEscape(const unsigned char* s, std::size_t p, std::size_t n, std::size_t& next,
                 std::size_t& bad) {
  if (p + 1 >= n) return Step::Short;
  switch (s[p + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      next = p + 2;
      return Step::Ok;
    case 'u':
      break;
    default:
      bad = p + 1;
      return Step::Bad;
  }
  unsigned code;
  if (const Step step = CheckHex4(s, p + 2, n, code, bad); step != Step::Ok) return step;
  if (code >= 0xDC00 && code <= 0xDFFF) {
    // A low surrogate must follow a high one.
    bad = p + 5;
    return Step::Bad;
  }
  if (code < 0xD800 || code > 0xDBFF) {
    next = p + 6;
    return Step::Ok;
  }
  // A high surrogate: a \u escape of a low one must follow.
  for (std::size_t i = 0; i < 2; ++i) {
    if (p + 6 + i >= n) return Step::Short;
    if (s[p + 6 + i] != "\\u"[i]) {
      bad = p + 6 + i;
      return Step::Bad;
    }
  }
  if (const Step step = CheckHex4(s, p + 8, n, code, bad); step != Step::Ok) return step;
  if (code < 0xDC00 || code > 0xDFFF) {
    bad = p + 11;
    return Step::Bad;
  }
  next = p + 12;
  return Step::Ok;
}

}  // namespace

bool ValueScanner::MayOverflow(std::size_t end) const {
  // Without an exponent it takes more than 308 digits.
  return sub_ == kExponent || end - token_ > 308;
}

ScanResult ValueScanner::Scan(std::string_view bytes, bool final) {
  // The state lives in locals while the bytes last, and control moves by
  // goto between the grammar's places: each transition is its own branch,
  // which the processor learns for the repeating shapes of a large reply.
  const char* const s = bytes.data();
  const auto* const u = reinterpret_cast<const unsigned char*>(s);
  const std::size_t n = bytes.size();
  std::size_t p = pos_;
  Mode mode = mode_;
  int depth = depth_;
  unsigned char c;
  bool whole;

  const auto stop = [&](ScanStatus status, std::size_t begin, std::size_t end) {
    pos_ = p;
    mode_ = mode;
    depth_ = depth;
    return ScanResult{status, begin, end};
  };
  // The bytes before `end` show that this is not JSON.
  const auto invalid = [&](std::size_t end) { return stop(ScanStatus::Invalid, 0, end); };
  const auto top_is_object = [&] {
    return ((stack_[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1) != 0;
  };
  const auto push = [&](bool object) {
    const auto bit = std::uint64_t{1} << (depth % 64);
    if (object) {
      stack_[depth / 64] |= bit;
    } else {
      stack_[depth / 64] &= ~bit;
    }
    ++depth;
  };

  switch (mode) {
    case Mode::Start:
      goto start;
    case Mode::Value:
      goto value;
    case Mode::ArrayFirst:
      goto array_first;
    case Mode::ObjectFirst:
      goto object_first;
    case Mode::Key:
      goto key;
    case Mode::Colon:
      goto colon;
    case Mode::After:
      goto after;
    case Mode::String:
      goto string;
    case Mode::Number:
      goto number;
    case Mode::Literal:
      goto literal;
  }

start:
  // The parser allows a byte-order mark at the very start only.
  if (n == 0) goto need_more;
  if (u[0] == 0xEF) {
    for (std::size_t i = 1; i < kBOM.size(); ++i) {
      if (i >= n) goto need_more;
      if (s[i] != kBOM[i]) return invalid(i + 1);
    }
    p = kBOM.size();
  }

value:
  mode = Mode::Value;
  while (p < n && IsSpace(u[p])) ++p;
  if (p >= n) goto need_more;
  if (depth == 0) begin_ = p;
  c = u[p];
  if (c == '{' || c == '[') {
    if (depth == kMaxDepth) return stop(ScanStatus::TooDeep, 0, p);
    push(c == '{');
    ++p;
    if (c == '{') goto object_first;
    goto array_first;
  }
  goto scalar;

array_first:
  mode = Mode::ArrayFirst;
  while (p < n && IsSpace(u[p])) ++p;
  if (p >= n) goto need_more;
  if (s[p] != ']') goto value;
  ++p;
  --depth;
  goto after;

object_first:
  mode = Mode::ObjectFirst;
  while (p < n && IsSpace(u[p])) ++p;
  if (p >= n) goto need_more;
  if (s[p] == '}') {
    ++p;
    --depth;
    goto after;
  }
  goto key_string;

key:
  mode = Mode::Key;
  while (p < n && IsSpace(u[p])) ++p;
  if (p >= n) goto need_more;
key_string:
  if (s[p] != '"') goto unexpected;
  ++p;
  key_ = true;
  goto string;

colon:
  mode = Mode::Colon;
  while (p < n && IsSpace(u[p])) ++p;
  if (p >= n) goto need_more;
  if (s[p] != ':') goto unexpected;
  ++p;
  goto value;

after:
  mode = Mode::After;
  if (depth == 0) return stop(ScanStatus::Complete, begin_, p);
  while (p < n && IsSpace(u[p])) ++p;
  if (p >= n) goto need_more;
  if (s[p] == ',') {
    ++p;
    if (top_is_object()) goto key;
    goto value;
  }
  if (s[p] != (top_is_object() ? '}' : ']')) goto unexpected;
  ++p;
  --depth;
  goto after;

unexpected:
  // A token where the grammar does not allow it. The parser reads a whole
  // string, number or literal before it finds it out of place: so does this,
  // so that the decision comes with the same bytes.
  doomed_ = true;
  c = u[p];
  if (c != '"' && c != '-' && !IsDigit(c) && c != 't' && c != 'f' && c != 'n') {
    return invalid(p + 1);
  }

scalar:
  c = u[p];
  token_ = p;
  switch (c) {
    case '"':
      ++p;
      key_ = false;
      goto string;
    case '-':
      sub_ = kMinus;
      break;
    case '0':
      sub_ = kZero;
      break;
    case 't':
      literal_ = "true";
      sub_ = 0;
      goto literal;
    case 'f':
      literal_ = "false";
      sub_ = 0;
      goto literal;
    case 'n':
      literal_ = "null";
      sub_ = 0;
      goto literal;
    default:
      if (!IsDigit(c)) return invalid(p + 1);
      sub_ = kInt;
      break;
  }
  ++p;
  goto number;

string:
  mode = Mode::String;
  for (;;) {
    p = SkipPlain(s, p, n);
    if (p >= n) goto need_more;
    c = u[p];
    if (c == '"') break;
    if (c < 0x20) return invalid(p + 1);
    // An escape or a UTF-8 sequence cut short is looked at again whole.
    std::size_t next = p, bad = p;
    const Step step = c == '\\' ? CheckEscape(u, p, n, next, bad) : CheckUTF8(u, p, n, next, bad);
    if (step == Step::Short) goto need_more;
    if (step == Step::Bad) return invalid(bad + 1);
    p = next;
  }
  ++p;
  if (doomed_) return invalid(p);
  if (key_) goto colon;
  goto after;

number:
  mode = Mode::Number;
  for (;;) {
    if (p >= n) {
      // Only the end of all input ends a number at the top level.
      whole = sub_ == kZero || sub_ == kInt || sub_ == kFraction || sub_ == kExponent;
      if (!final || !whole || depth != 0 || doomed_) goto need_more;
      if (MayOverflow(p) && Overflows(bytes.substr(token_, p - token_))) return invalid(p);
      return stop(ScanStatus::Complete, begin_, p);
    }
    c = u[p];
    switch (sub_) {
      case kMinus:
        if (!IsDigit(c)) return invalid(p + 1);
        sub_ = c == '0' ? kZero : kInt;
        ++p;
        continue;
      case kInt:
        p = SkipDigits(s, p, n);
        if (p >= n) continue;
        c = u[p];
        [[fallthrough]];
      case kZero:
        if (c == '.') {
          sub_ = kDot;
        } else if ((c | 0x20) == 'e') {
          sub_ = kE;
        } else {
          break;
        }
        ++p;
        continue;
      case kDot:
        if (!IsDigit(c)) return invalid(p + 1);
        sub_ = kFraction;
        ++p;
        continue;
      case kFraction:
        p = SkipDigits(s, p, n);
        if (p >= n) continue;
        if ((u[p] | 0x20) != 'e') break;
        sub_ = kE;
        ++p;
        continue;
      case kE:
        if (c == '+' || c == '-') {
          sub_ = kExpSign;
        } else if (IsDigit(c)) {
          sub_ = kExponent;
        } else {
          return invalid(p + 1);
        }
        ++p;
        continue;
      case kExpSign:
        if (!IsDigit(c)) return invalid(p + 1);
        sub_ = kExponent;
        ++p;
        continue;
      default:  // kExponent
        p = SkipDigits(s, p, n);
        if (p >= n) continue;
        break;
    }
    break;
  }
  // The parser read the byte after the number to see it end.
  if (doomed_) return invalid(p + 1);
  if (MayOverflow(p) && Overflows(bytes.substr(token_, p - token_))) return invalid(p + 1);
  goto after;

literal:
  mode = Mode::Literal;
  if (sub_ == 0) {
    const std::size_t len = literal_[0] == 'f' ? 5 : 4;
    if (p + len <= n && std::memcmp(s + p, literal_, len) == 0) {
      p += len;
      sub_ = static_cast<std::uint8_t>(len);
    }
  }
  while (literal_[sub_] != '\0') {
    if (p >= n) goto need_more;
    if (s[p] != literal_[sub_]) return invalid(p + 1);
    ++p;
    ++sub_;
  }
  if (doomed_) return invalid(p);
  goto after;

need_more:
  return stop(ScanStatus::NeedMore, 0, 0);
}

namespace {

// One bit per byte of a 64-byte block, for the bytes equal to `c`, or, with
// `fold` 0x20, for those equal to `c` after setting that bit ("{" and "[",
// "}" and "]").
struct BlockMasks {
  std::uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

BlockMasks Classify(const char* block) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                fold = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    const __m128i folded = _mm_or_si128(v, fold);
    const auto bits = [&](__m128i eq) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq))) << (16 * i);
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    m.open |= bits(_mm_cmpeq_epi8(folded, open));
    m.close |= bits(_mm_cmpeq_epi8(folded, close));
  }
#else
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    const char c = block[i];
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if ((c | 0x20) == '{') m.open |= bit;
    if ((c | 0x20) == '}') m.close |= bit;
  }
#endif
  return m;
}

// The bits set in `x`. (The processor's own instruction is not in the
// baseline instruction set the client is built for; the library's fallback
// is a call.)
int PopCount(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555);
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<int>((x * 0x0101010101010101) >> 56);
}

// Bit i set when an odd number of bits at or below i are set in `x`.
std::uint64_t PrefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace

std::size_t ValueEndFinder::Block(const char* block, std::size_t offset) {
  const BlockMasks m = Classify(block);
  // The bytes that follow an odd run of backslashes are escaped; `escaped_`
  // carries a run that ends the previous block.
  const std::uint64_t backslash = m.backslash & ~escaped_;
  const std::uint64_t follows = (backslash << 1) | escaped_;
  constexpr std::uint64_t kEven = 0x5555555555555555;
  const std::uint64_t odd_starts = backslash & ~kEven & ~follows;
  std::uint64_t even_runs;
  escaped_ = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
  const std::uint64_t escaped = (kEven ^ (even_runs << 1)) & follows;
  // Inside a string from its opening quote up to its closing one.
  const std::uint64_t quotes = m.quote & ~escaped;
  const std::uint64_t in_string = PrefixXor(quotes) ^ in_string_;
  in_string_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
  const std::uint64_t open = m.open & ~in_string, close = m.close & ~in_string;
  const long opens = PopCount(open), closes = PopCount(close);
  // The depth inside this block is at most its depth before plus its opens.
  if (depth_ + opens > kMaxDepth) deep_ = true;
  if (closes < depth_) {
    // The depth cannot come back to 0 in this block.
    depth_ += opens - closes;
    return 0;
  }
  for (std::uint64_t brackets = open | close; brackets != 0; brackets &= brackets - 1) {
    const int i = __builtin_ctzll(brackets);
    if ((open >> i) & 1) {
      ++depth_;
    } else if (--depth_ == 0) {
      return offset + static_cast<std::size_t>(i) + 1;
    }
  }
  return 0;
}

ValueEndFinder::Result ValueEndFinder::Find(std::string_view bytes) {
  if (!started_) {
    // White space is looked at once, however it arrives.
    std::size_t p = pos_;
    while (p < bytes.size() && IsSpace(static_cast<unsigned char>(bytes[p]))) ++p;
    pos_ = p;
    if (p == bytes.size()) return {};
    if (bytes[p] != '{' && bytes[p] != '[') return {Status::NotFound, 0, 0};
    started_ = true;
    begin_ = pos_ = p;
  }
  for (; pos_ + 64 <= bytes.size(); pos_ += 64) {
    if (const std::size_t end = Block(bytes.data() + pos_, pos_); end != 0) {
      return {Status::Found, begin_, end};
    }
  }
  if (pos_ == bytes.size()) return {};
  // The last bytes, padded with spaces; looked at again once more come.
  char tail[64];
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, bytes.data() + pos_, bytes.size() - pos_);
  const ValueEndFinder before = *this;
  const std::size_t end = Block(tail, pos_);
  const bool deep = deep_;
  *this = before;
  deep_ = deep;  // the padding opens nothing: what it saw is so
  if (end != 0) return {Status::Found, begin_, end};
  return {};
}

ScanResult ScanValue(std::string_view bytes, bool final) {
  ValueScanner scanner;
  return scanner.Scan(bytes, final);
}

}  // namespace qirna::rpc
