// The in-memory configuration registry and the conversions of its texts.
#include "client/vpnctk/store.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <optional>

namespace qirna::vpnctk {
namespace {

namespace pt = boost::property_tree;

// Lowers byte by byte in the C locale's ASCII sense; the cast to unsigned char keeps bytes above
// 0x7F, such as UTF-8 text, from reaching tolower as negative values.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys are stored lower-cased and split on '.', so Set("VPN.Port", …) and Find("vpn.port") reach
// the same node.
pt::iptree::path_type PathOf(std::string_view key) {
  return pt::iptree::path_type(Lower(key), '.');
}

// A node is a list only when it has children and every child is unnamed, which is how the vector
// form of Set stores items; an empty node is a plain value.
bool IsList(const pt::iptree& node) {
  if (node.empty()) return false;
  for (const auto& [name, child] : node) {
    if (!name.empty()) return false;
  }
  return true;
}

// Splits on runs of white space, so "a  b\t c" gives {"a", "b", "c"}, and empty or all-blank text
// gives an empty list.
std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at > start) out.emplace_back(text.substr(start, at - start));
  }
  return out;
}

// A leaf's text splits into words; a node with named children is a map and yields an empty list
// instead.
std::vector<std::string> SliceOf(const pt::iptree& node) {
  if (node.empty()) return Fields(node.data());
  std::vector<std::string> out;
  if (!IsList(node)) return out;  // a map is no list
  for (const auto& item : node) out.push_back(item.second.data());
  return out;
}

// Unnamed children are skipped, and a later child with the same name overwrites an earlier one in
// the result.
std::map<std::string, std::any> MapOf(const pt::iptree& node) {
  std::map<std::string, std::any> out;
  for (const auto& [name, child] : node) {
    if (name.empty()) continue;
    if (child.empty()) {
      out[name] = child.data();
    } else if (IsList(child)) {
      out[name] = SliceOf(child);
    } else {
      out[name] = MapOf(child);
    }
  }
  return out;
}

// "3.000" reads as "3"; "3." and "3.5" stay as they are.
std::string_view TrimZeroDecimal(std::string_view text) {
  // Scans from the end: "3.000" meets only zeros, then '.', and is cut to "3"; "3." reaches '.'
  // with no zero seen and stays, so ParseInt rejects it.
  bool zero = false;
  for (std::size_t i = text.size(); i > 0; --i) {
    const char c = text[i - 1];
    if (c == '.') return zero ? text.substr(0, i - 1) : text;
    if (c != '0') return text;
    zero = true;
  }
  return text;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  // from_chars does not take a leading '+', so a single one is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, overflow beyond 64 bits, or trailing bytes such as "12ab" all fail.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Nanoseconds per unit of a duration text.
std::optional<std::int64_t> UnitOf(std::string_view unit) {
  if (unit == "ns") return 1;
  // Both the micro sign and the Greek mu spell microseconds.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return 60LL * 1000 * 1000 * 1000;
  if (unit == "h") return 3600LL * 1000 * 1000 * 1000;
  return std::nullopt;
}

// A sequence of decimal numbers, each with an optional fraction and a unit:
// "1h30m", "1.5s", "-2us"; "0" alone needs no unit.
std::optional<std::int64_t> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Only a bare zero may lack a unit; "5" with no unit fails here, which is why ToDuration appends
  // "ns".
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  __int128 total = 0;
  // The limit is 2^63 rather than INT64_MAX so that a negative total may reach INT64_MIN; a
  // positive total equal to it is refused at the end.
  constexpr __int128 kLimit = static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  while (!text.empty()) {
    __int128 whole = 0, fraction = 0, scale = 1;
    std::size_t at = 0, digits = 0;
    for (; at < text.size() && digit(text[at]); ++at, ++digits) {
      whole = whole * 10 + (text[at] - '0');
      // Stopping once the whole part passes the limit keeps whole * unit, at most about 3.3e31,
      // far inside 128 bits.
      if (whole > kLimit) return std::nullopt;
    }
    if (at < text.size() && text[at] == '.') {
      for (++at; at < text.size() && digit(text[at]); ++at, ++digits) {
        // Digits beyond nanosecond precision of the largest unit change nothing.
        if (scale < static_cast<__int128>(1e15)) {
          fraction = fraction * 10 + (text[at] - '0');
          scale *= 10;
        }
      }
    }
    // A number needs a digit before or after its point: ".s" and a bare "s" fail.
    if (digits == 0) return std::nullopt;
    const std::size_t unit_start = at;
    while (at < text.size() && text[at] != '.' && !digit(text[at])) ++at;
    const auto unit = UnitOf(text.substr(unit_start, at - unit_start));
    if (!unit) return std::nullopt;
    // For "1.5s": whole 1, fraction 5, scale 10, giving 1e9 + 5 * 1e9 / 10 = 1.5e9 ns; the
    // fraction's share is truncated to whole nanoseconds.
    total += whole * *unit + fraction * *unit / scale;
    if (total > kLimit) return std::nullopt;
    text.remove_prefix(at);
  }
  if (negative) return static_cast<std::int64_t>(-total);
  if (total == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

// Reads `count` decimal digits at `at` into `out`.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  // Checks the bounds before any byte is read, so a short text fails rather than being read past
  // its end.
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

std::optional<TimePoint> ParseTime(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d;
  // The length check must come after Digits(…, 0, 4, …) and before text[4] is read; Digits itself
  // guards the other reads.
  if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as February 30 or month 13.
  if (!date.ok()) return std::nullopt;
  sys_time<nanoseconds> t = sys_days{date};
  if (text.size() == 10) return time_point_cast<system_clock::duration>(t);

  int h, mi, s;
  // Digits at 11 proves length 13 before text[13] is read, and the size < 19 check guards the
  // reads at 16 to 18; seconds above 59 are refused.
  if ((text[10] != 'T' && text[10] != ' ') || !Digits(text, 11, 2, h) || text.size() < 19 ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s) ||
      h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  t += hours{h} + minutes{mi} + seconds{s};
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    std::int64_t ns = 0, scale = 1000000000;
    std::size_t digits = 0;
    // At most nine digits count; further digits are consumed and ignored, so ".5" adds 500000000
    // ns.
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (scale > 1) {
        scale /= 10;
        ns += (text[at] - '0') * scale;
      }
    }
    if (digits == 0) return std::nullopt;
    t += nanoseconds{ns};
  }
  const std::string_view zone = text.substr(at);
  if (!zone.empty() && zone != "Z") {
    int zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, zh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, zm) || zh > 23 || zm > 59) {
      return std::nullopt;
    }
    const auto offset = hours{zh} + minutes{zm};
    // An offset gives local time ahead of UTC, so "10:00:00+07:00" becomes 03:00 UTC by
    // subtracting it.
    t = zone[0] == '+' ? t - offset : t + offset;
  }
  return time_point_cast<system_clock::duration>(t);
}

}  // namespace

namespace convert {

bool ToBool(std::string_view text) {
  // Only these spellings read as true; anything else, "yes" or an unset key included, reads false.
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
         text == "True";
}

std::int64_t ToInt64(std::string_view text) {
  // "3.000" reads as 3, but "3.5" and any other text fail and give 0.
  return ParseInt(TrimZeroDecimal(text)).value_or(0);
}

double ToFloat64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // After the '+' is dropped, "+-1" would parse as -1, so a sign after '+' gives 0 instead.
    if (!text.empty() && text.front() == '-') return 0;
  }
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return value;
}

Duration ToDuration(std::string_view text) {
  // A bare number counts nanoseconds.
  const bool has_unit = text.find_first_of("nsu\xc2\xb5\xce\xbcmh") != std::string_view::npos;
  const auto ns = has_unit ? ParseDuration(text) : ParseDuration(std::string(text) + "ns");
  return Duration(ns.value_or(0));
}

TimePoint ToTime(std::string_view text) {
  // Any plain integer, even a four-digit one, is taken as Unix seconds before the date forms are
  // tried; text that fits no form gives the clock's epoch.
  if (auto unix = ParseInt(text)) {
    return TimePoint(std::chrono::seconds(*unix));
  }
  return ParseTime(text).value_or(TimePoint{});
}

}  // namespace convert

void ConfigRegistry::Set(std::string_view key, std::string_view value) {
  // put_child makes the missing parent nodes and replaces the whole subtree at the key.
  tree_.put_child(PathOf(key), pt::iptree(std::string(value)));
}

void ConfigRegistry::Set(std::string_view key, bool value) {
  Set(key, value ? "true" : "false");
}

void ConfigRegistry::Set(std::string_view key, double value) {
  char buf[32];
  // to_chars writes the shortest text that reads back as the same double, which ToFloat64 parses.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  Set(key, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void ConfigRegistry::Set(std::string_view key, Duration value) {
  // Stored as a count with an "ns" unit, e.g. 1500 ms as "1500000000ns", which ToDuration reads
  // back exactly.
  Set(key, std::to_string(value.count()) + "ns");
}

void ConfigRegistry::Set(std::string_view key, const std::vector<std::string>& values) {
  pt::iptree list;
  // Each item becomes an unnamed child, the shape IsList and SliceOf recognise.
  for (const auto& v : values) list.push_back({"", pt::iptree(v)});
  tree_.put_child(PathOf(key), list);
}

const pt::iptree* ConfigRegistry::Find(std::string_view key) const {
  // An empty path would name the root, so an empty key finds nothing.
  if (key.empty()) return nullptr;
  auto node = tree_.get_child_optional(PathOf(key));
  return node ? &*node : nullptr;
}

std::string ConfigRegistry::Text(std::string_view key) const {
  const auto* node = Find(key);
  // A node that only holds children, such as "vpn" after Set("vpn.port", …), usually has empty
  // text.
  return node ? node->data() : std::string();
}

bool ConfigRegistry::GetBool(std::string_view key) const {
  return convert::ToBool(Text(key));
}

Duration ConfigRegistry::GetDuration(std::string_view key) const {
  return convert::ToDuration(Text(key));
}

double ConfigRegistry::GetFloat64(std::string_view key) const {
  return convert::ToFloat64(Text(key));
}

std::int64_t ConfigRegistry::GetInt(std::string_view key) const {
  return convert::ToInt64(Text(key));
}

std::int64_t ConfigRegistry::GetInt64(std::string_view key) const {
  // Reads exactly as GetInt: both go through ToInt64.
  return convert::ToInt64(Text(key));
}

std::string ConfigRegistry::GetString(std::string_view key) const {
  return Text(key);
}

std::map<std::string, std::any> ConfigRegistry::GetStringMap(std::string_view key) const {
  const auto* node = Find(key);
  return node ? MapOf(*node) : std::map<std::string, std::any>();
}

std::map<std::string, std::string> ConfigRegistry::GetStringMapString(std::string_view key) const {
  std::map<std::string, std::string> out;
  if (const auto* node = Find(key)) {
    for (const auto& [name, child] : *node) {
      // Only direct named children are taken; a child holding a subtree gives its own text, often
      // empty.
      if (!name.empty()) out[name] = child.data();
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ConfigRegistry::GetStringMapStringSlice(
    std::string_view key) const {
  std::map<std::string, std::vector<std::string>> out;
  if (const auto* node = Find(key)) {
    for (const auto& [name, child] : *node) {
      // Each named child becomes a list by SliceOf's rules, so a child that is a map gives an
      // empty list.
      if (!name.empty()) out[name] = SliceOf(child);
    }
  }
  return out;
}

std::vector<std::string> ConfigRegistry::GetStringSlice(std::string_view key) const {
  const auto* node = Find(key);
  return node ? SliceOf(*node) : std::vector<std::string>();
}

TimePoint ConfigRegistry::GetTime(std::string_view key) const {
  return convert::ToTime(Text(key));
}

bool ConfigRegistry::IsSet(std::string_view key) const {
  // Parent nodes made by a dotted Set count as set too.
  return Find(key) != nullptr;
}

}  // namespace qirna::vpnctk
