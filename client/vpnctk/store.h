// The configuration store: the interface the toolkit reads its settings
// through, and the in-memory registry that implements it over a
// case-insensitive property tree with dotted keys ("vpn.max_retries").
//
// A key without a value reads as empty text, 0, false, an empty list or map,
// or the zero point in time, and IsSet answers false for it. A value that
// does not convert to the asked type reads the same way.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace qirna::vpnctk {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  virtual bool GetBool(std::string_view key) const = 0;
  virtual Duration GetDuration(std::string_view key) const = 0;
  virtual double GetFloat64(std::string_view key) const = 0;
  virtual std::int64_t GetInt(std::string_view key) const = 0;
  virtual std::int64_t GetInt64(std::string_view key) const = 0;
  virtual std::string GetString(std::string_view key) const = 0;
  // Values are std::string (a plain value), std::vector<std::string> (a
  // list) or a nested std::map<std::string, std::any>.
  virtual std::map<std::string, std::any> GetStringMap(std::string_view key) const = 0;
  virtual std::map<std::string, std::string> GetStringMapString(std::string_view key) const = 0;
  virtual std::map<std::string, std::vector<std::string>> GetStringMapStringSlice(
      std::string_view key) const = 0;
  virtual std::vector<std::string> GetStringSlice(std::string_view key) const = 0;
  virtual TimePoint GetTime(std::string_view key) const = 0;
  virtual bool IsSet(std::string_view key) const = 0;
};

// The application's registry. Keys are stored in lower case and looked up
// in any case. Each value is kept as text (a list as a sequence of texts) and
// converted when read:
//   bool      "1", "t", "true" (any case of T/TRUE/True), "0", "f", "false"
//   integers  decimal, optionally signed ("3.0" reads as 3)
//   float     decimal or exponent form
//   duration  "1h30m", "1.5s", "250ms", "-2us"; a bare number is nanoseconds
//   time      "2006-01-02T15:04:05Z" or with an offset "+07:00" and a
//             fraction, "2006-01-02 15:04:05", "2006-01-02" (UTC), or Unix
//             seconds
//   list      the value's blank-separated words, or the list itself
// Not safe for writing while others read: fill it before handing it out.
class ConfigRegistry final : public ConfigStore {
 public:
  ConfigRegistry() = default;

  // Each Set replaces whatever the key held, including anything below it.
  void Set(std::string_view key, std::string_view value);
  void Set(std::string_view key, const std::string& value) { Set(key, std::string_view(value)); }
  void Set(std::string_view key, const char* value) { Set(key, std::string_view(value)); }
  void Set(std::string_view key, bool value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) void Set(std::string_view key, T value) {
    Set(key, std::to_string(value));
  }
  void Set(std::string_view key, double value);
  void Set(std::string_view key, Duration value);
  void Set(std::string_view key, const std::vector<std::string>& values);

  bool GetBool(std::string_view key) const override;
  Duration GetDuration(std::string_view key) const override;
  double GetFloat64(std::string_view key) const override;
  std::int64_t GetInt(std::string_view key) const override;
  std::int64_t GetInt64(std::string_view key) const override;
  std::string GetString(std::string_view key) const override;
  std::map<std::string, std::any> GetStringMap(std::string_view key) const override;
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const override;
  std::map<std::string, std::vector<std::string>> GetStringMapStringSlice(
      std::string_view key) const override;
  std::vector<std::string> GetStringSlice(std::string_view key) const override;
  TimePoint GetTime(std::string_view key) const override;
  bool IsSet(std::string_view key) const override;

 private:
  const boost::property_tree::iptree* Find(std::string_view key) const;
  std::string Text(std::string_view key) const;

  boost::property_tree::iptree tree_;
};

// Conversions of the registry's texts; nullopt-like failures read as zero.
namespace convert {
bool ToBool(std::string_view text);
std::int64_t ToInt64(std::string_view text);
double ToFloat64(std::string_view text);
Duration ToDuration(std::string_view text);
TimePoint ToTime(std::string_view text);
}  // namespace convert

}  // namespace qirna::vpnctk
