// Default text forms of values, as log records and "%v" messages show them:
// texts unchanged, integers in decimal, flags as true/false, errors by their
// message, records by their String(), absent values as "<nil>".
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <exception>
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
concept TextLike = std::is_convertible_v<const T&, std::string_view> ||
                   std::is_same_v<std::decay_t<T>, char*> ||
                   std::is_same_v<std::decay_t<T>, const char*>;

// Whether a value of type T counts as a text when values are joined.
template <class T>
inline constexpr bool IsText = TextLike<std::decay_t<T>>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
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
  } else if constexpr (HasString<U>) {
    out += v.String();
  } else if constexpr (HasErrorText<U>) {
    out += v.Error();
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
