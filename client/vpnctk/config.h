// The toolkit's settings record, filled from the installed configuration
// store by Reload, with getters that read the store directly.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/vpnctk/store.h"

namespace qirna::vpnctk {

// Makes `store` the installed store. The caller keeps it alive for the life
// of the process; this module never replaces or releases it.
void SetConfigStore(ConfigStore& store);

// The installed store; none before SetConfigStore.
ConfigStore* InstalledConfigStore();

struct config {
  std::string SocketPath;           // "management.socket"
  bool Managed = false;             // nothing sets or reads it
  std::int64_t MaxRetries = 0;      // "vpn.max_retries"
  std::int64_t ConnectTimeout = 5;  // "vpn.connect_timeout", in seconds

  // Re-reads the settings from the installed store and sets the log level
  // from "log.level". Without a store, every key reads as not set.
  void Reload();

  // The store's integer when the key is set (0 included); otherwise the
  // first default, or 0 without one.
  template <std::integral... D>
  std::int64_t GetInt(std::string_view key, D... defaults) const {
    const std::int64_t list[] = {static_cast<std::int64_t>(defaults)..., 0};
    return GetIntOr(key, std::span<const std::int64_t>(list, sizeof...(D)));
  }

  // Forwarded to the installed store unchanged; zero values without a store.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  std::int64_t GetInt64(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  TimePoint GetTime(std::string_view key) const;
  Duration GetDuration(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  std::map<std::string, std::any> GetStringMap(std::string_view key) const;
  std::map<std::string, std::string> GetStringMapString(std::string_view key) const;
  std::map<std::string, std::vector<std::string>> GetStringMapStringSlice(
      std::string_view key) const;

 private:
  std::int64_t GetIntOr(std::string_view key, std::span<const std::int64_t> defaults) const;
};

// The toolkit's one settings record (vpnctk.cpp creates it at start-up).
extern config Config;

}  // namespace qirna::vpnctk
