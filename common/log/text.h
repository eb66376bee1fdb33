// Default text forms of values, as log records and "%v" messages show them:
// texts unchanged, integers in decimal, flags as true/false, errors by their
// message, records by their String(), absent values as "<nil>", lists as
// "[a b]", maps as "map[k:v]".
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/base/error.h"

namespace qirna::log {

template <class T>
concept TextLike =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v < std::decay_t<T>,
char* > || std::is_same_v<std::decay_t<T>, const char*>;

// Whether a value of type T counts as a text when values are joined.
template <class T>
inline constexpr bool IsText = TextLike<std::decay_t<T>>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// An enumeration with a text table beside it: String(value), found by
// argument-dependent lookup (event::String(VPNStatus)).
template <class T>
concept HasFreeString = std::is_enum_v<T> && requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept HasErrorText = requires(const T& v) {
  { v.Error() } -> std::convertible_to<std::string>;
};

template <class T>
void AppendText(std::string& out, const T& v);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// A floating-point number as %v shows it: the shortest digits that read back
// to the same value, in exponent form ("1e+06", "1.5e-07") when the decimal
// exponent is below -4 or at least 6, plain ("0.25", "123456") otherwise.
template <class F>
void AppendFloat(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.25e+06"
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (digits == "0") {
    out += '0';
    return;
  }
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return;
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}
}  // namespace detail

template <class T>
void AppendText(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
    out += v ? std::string_view(v) : std::string_view("<nil>");
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    out += v;
  } else if constexpr (std::is_integral_v<U>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<U, Error>) {
    out += v.Message();
  } else if constexpr (HasErrorText<U>) {
    // An error shows its message even when it also has a String().
    out += v.Error();
  } else if constexpr (HasString<U>) {
    out += v.String();
  } else if constexpr (std::is_floating_point_v<U>) {
    if constexpr (std::is_same_v<U, float>) {
      detail::AppendFloat(out, v);
    } else {
      detail::AppendFloat(out, static_cast<double>(v));
    }
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    out += v.what();
  } else if constexpr (detail::IsOptional<U>::value || detail::IsSmartPtr<U>::value ||
                       std::is_pointer_v<U>) {
    if (!v) {
      out += "<nil>";
    } else {
      AppendText(out, *v);
    }
  } else if constexpr (detail::IsVector<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      AppendText(out, item);
    }
    out += ']';
  } else if constexpr (detail::IsMap<U>::value) {
    // map[k1:v1 k2:v2], in key order.
    out += "map[";
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ' ';
      first = false;
      AppendText(out, key);
      out += ':';
      AppendText(out, item);
    }
    out += ']';
  } else if constexpr (HasFreeString<U>) {
    out += String(v);
  } else if constexpr (std::is_enum_v<U>) {
    AppendText(out, static_cast<std::underlying_type_t<U>>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// The default text form of one value.
template <class T>
std::string Text(const T& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

}  // namespace qirna::log
