// Reload and the getters of the toolkit's settings record.
#include "client/vpnctk/config.h"

#include "common/log/log.h"

namespace qirna::vpnctk {

// The log level and socket path come straight from the store, while the two counters go through
// GetInt so that an unset key falls back to its default. For example, an unset
// "vpn.connect_timeout" gives 5, but one set to 0 gives 0.
void config::Reload() {
  const ConfigStore* store = InstalledConfigStore();
  // Without a store, the log level is set from an empty string.
  log::SetLogLevel(store ? store->GetString("log.level") : std::string());
  SocketPath = store ? store->GetString("management.socket") : std::string();
  MaxRetries = GetInt("vpn.max_retries", 0);
  ConnectTimeout = GetInt("vpn.connect_timeout", 5);
}

// IsSet separates an unset key from a stored zero. GetInt("k") with no defaults passes an empty
// span, so an unset key yields 0; GetInt("k", 7, 9) yields 7.
std::int64_t config::GetIntOr(std::string_view key, std::span<const std::int64_t> defaults) const {
  const ConfigStore* store = InstalledConfigStore();
  if (store && store->IsSet(key)) return store->GetInt(key);
  return defaults.empty() ? 0 : defaults.front();
}

namespace {

// Calls the store's getter, or gives the result type's zero value.
template <class Getter>
auto Forward(std::string_view key, Getter get) -> decltype(get(*InstalledConfigStore(), key)) {
  // The store is looked up again on each call, so every getter sees the currently installed store.
  const ConfigStore* store = InstalledConfigStore();
  // A value-initialised result: an empty string or container, false, or 0.
  if (store == nullptr) return {};
  return get(*store, key);
}

}  // namespace

// Each getter hands Forward a lambda that picks one store method; Forward's return type follows
// that lambda.
std::string config::GetString(std::string_view key) const {
  return Forward(key, [](const ConfigStore& s, std::string_view k) { return s.GetString(k); });
}
bool config::GetBool(std::string_view key) const {
  return Forward(key, [](const ConfigStore& s, std::string_view k) { return s.GetBool(k); });
}
std::int64_t config::GetInt64(std::string_view key) const {
  return Forward(key, [](const ConfigStore& s, std::string_view k) { return s.GetInt64(k); });
}
double config::GetFloat64(std::string_view key) const {
  return Forward(key, [](const ConfigStore& s, std::string_view k) { return s.GetFloat64(k); });
}
TimePoint config::GetTime(std::string_view key) const {
  return Forward(key, [](const ConfigStore& s, std::string_view k) { return s.GetTime(k); });
}
Duration config::GetDuration(std::string_view key) const {
  return Forward(key, [](const ConfigStore& s, std::string_view k) { return s.GetDuration(k); });
}
std::vector<std::string> config::GetStringSlice(std::string_view key) const {
  return Forward(key, [](const ConfigStore& s, std::string_view k) { return s.GetStringSlice(k); });
}
std::map<std::string, std::any> config::GetStringMap(std::string_view key) const {
  return Forward(key, [](const ConfigStore& s, std::string_view k) { return s.GetStringMap(k); });
}
std::map<std::string, std::string> config::GetStringMapString(std::string_view key) const {
  return Forward(key,
                 [](const ConfigStore& s, std::string_view k) { return s.GetStringMapString(k); });
}
std::map<std::string, std::vector<std::string>> config::GetStringMapStringSlice(
    std::string_view key) const {
  return Forward(
      key, [](const ConfigStore& s, std::string_view k) { return s.GetStringMapStringSlice(k); });
}

}  // namespace qirna::vpnctk
