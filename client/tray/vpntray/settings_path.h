// Where the preferences' settings file lives: the XDG base directory rules
// (a relative XDG_CONFIG_HOME is ignored, an unset or relative HOME falls
// back to the password database), with the path's bytes as the environment
// gives them, whatever their encoding.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna::vpntray {

// The file's name in the configuration directory.
inline constexpr char kSettingsFileName[] = "com.qirna.VPN.conf";

// $XDG_CONFIG_HOME/com.qirna.VPN.conf when `xdg_config_home` is an absolute
// path, else <home>/.config/com.qirna.VPN.conf, where <home> is `home` when
// it is an absolute path, else the home directory of `uid`'s entry in the
// password database. An error when none of them gives an absolute path.
Result<std::string> SettingsFilePathFor(std::optional<std::string_view> xdg_config_home,
                                        std::optional<std::string_view> home, uid_t uid);

// The same for this process: XDG_CONFIG_HOME and HOME from its environment,
// its real user id.
Result<std::string> SettingsFilePath();

}  // namespace qirna::vpntray
