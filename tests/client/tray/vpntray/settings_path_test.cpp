// The settings file's path by the XDG base directory rules: which variable
// counts when, the password database's home when HOME gives none, and the
// bytes of the path as the environment gives them.
#include "client/tray/vpntray/settings_path.h"

#include <pwd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qirna::vpntray {
namespace {

// The home directory of root's entry, as the system says it.
std::string RootHome() {
  const passwd* entry = ::getpwuid(0);
  return entry ? entry->pw_dir : "<root has no entry>";
}

TEST(SettingsPathTest, FollowsTheXdgRules) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string path;
  };
  const std::string conf = "/com.qirna.VPN.conf";
  const std::vector<Case> cases = {
      {"XDG_CONFIG_HOME absolute", "/x/cfg", "/home/u", "/x/cfg" + conf},
      {"XDG_CONFIG_HOME with a trailing slash", "/x/cfg/", "/home/u", "/x/cfg" + conf},
      {"XDG_CONFIG_HOME relative is ignored", "relcfg", "/home/u", "/home/u/.config" + conf},
      {"XDG_CONFIG_HOME dot-relative is ignored", "./cfg", "/home/u", "/home/u/.config" + conf},
      {"XDG_CONFIG_HOME empty is ignored", "", "/home/u", "/home/u/.config" + conf},
      {"XDG_CONFIG_HOME unset", std::nullopt, "/home/u", "/home/u/.config" + conf},
      {"HOME not UTF-8 is kept as it is", std::nullopt, "/tmp/h\xFFme",
       "/tmp/h\xFFme/.config" + conf},
      {"XDG_CONFIG_HOME not UTF-8 is kept as it is", "/tmp/c\xC3\x28", "/home/u",
       "/tmp/c\xC3\x28" + conf},
      {"HOME is the root directory", std::nullopt, "/", "/.config" + conf},
      {"HOME unset: the password database", std::nullopt, std::nullopt,
       RootHome() + "/.config" + conf},
      {"HOME empty: the password database", std::nullopt, "", RootHome() + "/.config" + conf},
      {"HOME relative: the password database", "rel", "home/u", RootHome() + "/.config" + conf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = SettingsFilePathFor(c.xdg, c.home, 0);
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, c.path);
  }
}

TEST(SettingsPathTest, NoHomeAnywhereIsAnError) {
  // No user has this id here.
  const uid_t nobody_known = 4000000000u;
  ASSERT_EQ(::getpwuid(nobody_known), nullptr);
  const auto path = SettingsFilePathFor(std::nullopt, std::nullopt, nobody_known);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(),
            "no home directory: user 4000000000 has no entry in the password database");
  // HOME or XDG_CONFIG_HOME is enough.
  EXPECT_EQ(SettingsFilePathFor(std::nullopt, "/h", nobody_known), "/h/.config/com.qirna.VPN.conf");
  EXPECT_EQ(SettingsFilePathFor("/c", std::nullopt, nobody_known), "/c/com.qirna.VPN.conf");
}

}  // namespace
}  // namespace qirna::vpntray
