// Compact JSON writer for requests. Ours rather than the JSON library's dump:
// the protocol wants the HTML-safe escapes and U+FFFD for broken UTF-8
// where the library would throw.
#include "client/vpnctk/rpc/encode.h"

#include <charconv>
#include <cmath>

#include "common/base/escape.h"

namespace qirna::rpc {
namespace {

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
  escape::AppendQuoted(out, s, escape::kJson);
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
