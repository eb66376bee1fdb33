// Compact JSON writer for requests. Ours rather than the JSON library's dump:
// the protocol wants the HTML-safe escapes and U+FFFD for broken UTF-8
// where the library would throw.
#include "client/vpnctk/rpc/encode.h"

#include <charconv>
#include <cmath>

#include "common/base/utf8.h"

namespace qirna::rpc {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

Result<void> AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    std::string text = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    return Fail("json: unsupported value: " + text);
  }
  char buf[64];
  const double abs = std::fabs(d);
  // Plain decimals in the usual range, exponent form outside it, shortest
  // digits that read back as the same number either way.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exp) {
    // "1e-07" becomes "1e-7".
    const auto e = text.find("e-0");
    if (e != std::string_view::npos) {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return {};
    }
  }
  out.append(text);
  return {};
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendEscape(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = DecodeRune(s, i, rune);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.substr(start, i - start));
      AppendEscape(out, rune);
      start = i + n;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

Result<void> AppendValue(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return {};
    case T::boolean:
      AppendBool(out, v.get<bool>());
      return {};
    case T::number_integer:
      AppendInt(out, v.get<std::int64_t>());
      return {};
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case T::number_float:
      return AppendNumber(out, v.get<double>());
    case T::string:
      AppendString(out, v.get_ref<const std::string&>());
      return {};
    case T::binary:
      return Fail("json: unsupported type: binary");
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto r = AppendValue(out, item); !r) return r;
      }
      out += ']';
      return {};
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, key);
        out += ':';
        if (auto r = AppendValue(out, item); !r) return r;
      }
      out += '}';
      return {};
    }
  }
  return Fail("json: unsupported value");
}

}  // namespace qirna::rpc
