// TrayApp's preference operations over the native store: typed writes,
// byte values read back whole, texts and integers with empty defaults.
#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/trayapp.h"
#include "common/log/log.h"

namespace qirna::vpntray {
namespace {

// The buffer of a first read; most values fit.
constexpr std::int32_t kPreferenceBufferSize = 131072;

// A native write's outcome: the store's error, whose record the store has
// written already.
Result<void> Stored(const char* error) {
  if (error != nullptr) return Fail(error);
  return {};
}

}  // namespace

Result<void> TrayApp::SetPreference(std::string_view key, const PreferenceValue& value) {
  const std::string k(key);
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          // The native count is 32 bits: a longer value would be cut short.
          if (v.size() > static_cast<std::size_t>(INT32_MAX))
            return Fail("preference value too large");
          return Stored(
              setPreferenceBytes(k.c_str(), v.data(), static_cast<std::int32_t>(v.size())));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Stored(setPreferenceString(k.c_str(), v.c_str()));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Stored(setPreferenceInt(k.c_str(), static_cast<std::int32_t>(v)));  // low 32 bits
        } else {
          const Error error("unsupported preference value type");
          log::Fatal(error);
          return Fail(error);
        }
      },
      value);
}

Result<std::vector<std::uint8_t>> TrayApp::GetPreferenceBytes(std::string_view key) {
  const std::string k(key);
  std::vector<std::uint8_t> bytes(kPreferenceBufferSize);
  std::int32_t n = getPreferenceBytes(k.c_str(), bytes.data());
  // A longer value is read again into a buffer of its size (and again, should
  // it have grown in between), so that a stored profile always loads.
  while (n > static_cast<std::int32_t>(bytes.size())) {
    bytes.resize(static_cast<std::size_t>(n));
    n = copyPreferenceBytes(k.c_str(), bytes.data(), n);
  }
  if (n <= 0) return Fail("no such preference");
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

Result<std::string> TrayApp::GetPreferenceString(std::string_view key) {
  const std::string k(key);
  const char* value = getPreferenceString(k.c_str());
  return std::string(value ? value : "");
}

Result<std::int64_t> TrayApp::GetPreferenceInt(std::string_view key) {
  const std::string k(key);
  return static_cast<std::int64_t>(getPreferenceInt(k.c_str()));
}

}  // namespace qirna::vpntray
