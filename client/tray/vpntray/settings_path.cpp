// The settings file's path by the XDG base directory rules.
#include "client/tray/vpntray/settings_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/base/errno_text.h"

namespace qirna::vpntray {
namespace {

// An unset path counts as not absolute, so an unset or relative XDG_CONFIG_HOME or HOME falls
// through to the next source.
bool IsAbsolute(std::optional<std::string_view> path) {
  return path && path->starts_with('/');
}

// Adds a '/' only when `dir` lacks one: Join("/home/a", ".config") gives "/home/a/.config", and
// Join("/", "x") gives "/x".
std::string Join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// The home directory of the user's entry in the password database.
Result<std::string> PasswordDatabaseHome(uid_t uid) {
  // sysconf returns -1 when the system gives no size, so the buffer then starts at 1024 bytes.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // An entry larger than 1 MiB is no entry a system would make.
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      // From 1024 bytes, ten doublings reach 1 MiB; an ERANGE after that is no longer retried and
      // is reported through the `err != 0` branch below.
      buffer.resize(buffer.size() * 2);
      continue;
    }
    const std::string who = "user " + std::to_string(uid);
    if (err != 0) return Fail("password database entry of " + who + ": " + ErrnoText(err));
    if (found == nullptr) return Fail(who + " has no entry in the password database");
    // A null pw_dir is refused with the same error as a relative one.
    if (!IsAbsolute(found->pw_dir ? std::optional<std::string_view>(found->pw_dir) : std::nullopt))
      return Fail("the home directory of " + who + " in the password database is not absolute");
    return std::string(found->pw_dir);
  }
}

// A variable that is set but empty gives an empty view, which IsAbsolute then rejects.
std::optional<std::string_view> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

Result<std::string> SettingsFilePathFor(std::optional<std::string_view> xdg_config_home,
                                        std::optional<std::string_view> home, uid_t uid) {
  // XDG_CONFIG_HOME wins outright; HOME and the password database are only consulted without it.
  if (IsAbsolute(xdg_config_home)) return Join(*xdg_config_home, kSettingsFileName);
  std::string base;
  if (IsAbsolute(home)) {
    base = std::string(*home);
  } else {
    auto found = PasswordDatabaseHome(uid);
    // The password database's error keeps its text, behind a prefix that says which path could not
    // be formed.
    if (!found) return Fail(found.error().Prefixed("no home directory: "));
    base = std::move(*found);
  }
  return Join(Join(base, ".config"), kSettingsFileName);
}

Result<std::string> SettingsFilePath() {
  return SettingsFilePathFor(Env("XDG_CONFIG_HOME"), Env("HOME"), ::getuid());
}

}  // namespace qirna::vpntray
