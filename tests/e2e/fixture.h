// The end-to-end fixture: the real client executable on a private X server
// and session bus, against the development helper, with the test playing
// the desktop (status-item watcher and notification service) and the person
// at it (menu clicks over D-Bus, keystrokes into the client's windows).
// What is checked is what the client shows to the world: its log records
// on standard error, the requests the helper received, the menu read
// through dbusmenu, the notifications, its preferences file and its exit
// status. Each file of cases includes it.
//
// Each case runs as root in a namespace of its own (tests/e2e/isolated),
// where the fixed socket path, the helper's service name, the job registry
// and /usr/bin are the case's own.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSettings>

#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypt/crypt.h"
#include "tests/e2e/support.h"
#include "tests/e2e/waits.h"
#include "tests/support/desktop/harness.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::e2e {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

inline constexpr char kProduct[] = "Qirna VPN Client";
inline constexpr char kVersion[] = "1.0.1";
inline constexpr char kSocket[] = "/run/Qirna VPN Client.sock";
inline constexpr char kRegistryDir[] = "/var/lib/qirna-vpn/launchd";
inline constexpr char kRegistryJob[] = "/var/lib/qirna-vpn/launchd/com.qirna.VPN.Helper.plist";
// The management password the helper hands out: it must never be logged.
inline constexpr char kManagementPassword[] = "mgmt-Pw-4f9c2e71b0";
// What the person types into the prompts.
inline constexpr char kUsername[] = "e2e-user";
inline constexpr char kUserPassword[] = "user-Pw-81d3";
inline constexpr char kIdentityPassword[] = "p12-Pw-5a0e";
inline constexpr char kServer[] = "vpn.e2e.test:8443";

inline constexpr char kImportItem[] = "Import Configuration Profile...";

inline std::vector<std::string> Labels(const desktop::MenuEntry& menu) {
  std::vector<std::string> labels;
  for (const auto& e : menu.children) labels.push_back(e.separator ? "-" : e.label);
  return labels;
}

inline std::vector<std::string> WithPrefix(const std::vector<std::string>& messages,
                                           std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m.starts_with(prefix)) out.push_back(m);
  return out;
}

// Position of the first message equal to `msg`; npos when absent.
inline std::size_t IndexOf(const std::vector<std::string>& messages, std::string_view msg) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i] == msg) return i;
  return std::string::npos;
}

// Position of the first message that starts with `prefix`; npos when none.
inline std::size_t IndexOfPrefix(const std::vector<std::string>& messages,
                                 std::string_view prefix) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].starts_with(prefix)) return i;
  return std::string::npos;
}

// A complete profile: both secrets in the file, so that the open panel is
// the only dialog of its import. Cases change its fields as they need.
inline ProfileSpec CompleteProfileSpec() {
  ProfileSpec spec;
  spec.identity_password = kIdentityPassword;
  spec.fields = {{"pkcs12_password", kIdentityPassword},
                 {"username", kUsername},
                 {"password", kUserPassword},
                 {"server", kServer}};
  return spec;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root helper, namespaces and mounts";
    ASSERT_TRUE(Isolated()) << "run the cases through tests/e2e/isolated: they bind the fixed "
                               "socket path, empty the job registry and mount over /usr/bin";
    // Cases that share one namespace (the whole program run at once) start
    // with an empty registry and no socket left behind, too.
    std::error_code ignored;
    std::filesystem::remove_all(kRegistryDir, ignored);
    std::filesystem::remove(kSocket, ignored);
    ::chmod(dir_.c_str(), 0755);  // a helper run as another user writes its log here
    home_ = dir_ + "/home";
    std::filesystem::create_directories(home_ + "/.config");
    // The desktop's panel is up; cases that start the client before it
    // take the watcher down first.
    auto started = harness_.Start();
    ASSERT_TRUE(started) << started.error().Message();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        std::cerr << "---- client " << i << " standard output\n"
                  << clients_[i]->Stdout() << "---- client " << i << " standard error\n"
                  << clients_[i]->Stderr();
      }
      for (std::size_t i = 0; i < helpers_.size(); ++i)
        std::cerr << "---- helper " << i << " log\n" << helpers_[i]->Log();
      std::cerr << "---- notifications\n";
      for (const auto& n : harness_.Notifications())
        std::cerr << "[" << n.summary << "] " << n.body << "\n";
    }
    clients_.clear();
    helpers_.clear();
    if (fake_launchctl_) ::umount2("/usr/bin", MNT_DETACH);
    if (read_only_registry_) ::mount(nullptr, "/var/lib/qirna-vpn", nullptr, MS_REMOUNT, nullptr);
  }

  // The development helper with the known password; `dir_/helper-N` holds
  // its log and records.
  Helper& StartHelper(std::vector<std::string> args = {}, std::optional<uid_t> uid = {}) {
    args.insert(args.begin(), {"--password", kManagementPassword});
    const std::string dir = dir_ + "/helper-" + std::to_string(helpers_.size());
    helpers_.push_back(std::make_unique<Helper>(QIRNA_DEV_HELPER, dir, args, uid));
    return *helpers_.back();
  }

  // `env` and `unset` change the client's environment (Client).
  Client& StartClient(const char* program = QIRNA_CLIENT,
                      std::vector<std::pair<std::string, std::string>> env = {},
                      std::vector<std::string> unset = {}) {
    const std::string logs = dir_ + "/client-" + std::to_string(clients_.size());
    clients_.push_back(
        std::make_unique<Client>(program, home_, logs, std::move(env), std::move(unset)));
    return *clients_.back();
  }

  // Pretends that the helper is installed: /bin/launchctl (/bin is /usr/bin
  // here) answers 0 to the installation query, and notes every call.
  void InstallFakeLaunchctl() {
    const std::string bin = dir_ + "/fake-bin";
    std::filesystem::create_directories(bin);
    // The calls land in a file of the case (its path has no quote).
    const std::string script = "#!/bin/sh\necho \"$*\" >>'" + LaunchctlCalls() + "'\n" +
                               R"([ "$#" -eq 2 ] && [ "$1" = print ] &&
  [ "$2" = system/com.qirna.VPN.Helper ] && exit 0
exit 113
)";
    WriteFile(bin + "/launchctl", script, 0755);
    const std::string options = "lowerdir=" + bin + ":/usr/bin";
    ASSERT_EQ(::mount("qirna-e2e-launchctl", "/usr/bin", "overlay", MS_RDONLY, options.c_str()), 0)
        << "overlay over /usr/bin: " << std::strerror(errno);
    fake_launchctl_ = true;
  }
  std::string LaunchctlCalls() const { return dir_ + "/launchctl-calls"; }

  // The client's preferences file, read as the client's store writes it.
  std::string PreferencesFile() const { return home_ + "/.config/com.qirna.VPN.conf"; }
  std::optional<std::string> StoredVersion() const {
    QSettings prefs(QString::fromStdString(PreferencesFile()), QSettings::IniFormat);
    const QVariant v = prefs.value(QStringLiteral("ProductVersion"));
    if (!v.isValid()) return std::nullopt;
    return v.toString().toStdString();
  }
  void StoreVersion(const std::string& version) {
    QSettings prefs(QString::fromStdString(PreferencesFile()), QSettings::IniFormat);
    prefs.setValue(QStringLiteral("ProductVersion"), QString::fromStdString(version));
    prefs.sync();
    ASSERT_EQ(prefs.status(), QSettings::NoError);
  }
  bool HasStoredProfile() const {
    QSettings prefs(QString::fromStdString(PreferencesFile()), QSettings::IniFormat);
    return prefs.value(QStringLiteral("ProfileData")).toByteArray().size() > 28;
  }
  // The stored profile opened with the client's own key; null when there is
  // none or it does not open.
  nlohmann::json StoredProfile() const {
    QSettings prefs(QString::fromStdString(PreferencesFile()), QSettings::IniFormat);
    const QByteArray sealed = prefs.value(QStringLiteral("ProfileData")).toByteArray();
    const auto plain = crypt::NewMacCryptor()->Decrypt(
        std::string_view(sealed.constData(), static_cast<std::size_t>(sealed.size())), "");
    if (!plain) return nullptr;
    return nlohmann::json::parse(*plain, nullptr, false);
  }

  // A profile file with everything in it (credentials, identity password):
  // its import shows the panel and no prompt. Returns its path.
  std::string MakeCompleteProfile(const std::string& name) {
    const std::string profile_dir = dir_ + "/profile";
    std::filesystem::create_directories(profile_dir);
    return MakeProfile(profile_dir, name, CompleteProfileSpec());
  }

  // ---- the desktop ----

  bool WaitForStatusItem() { return harness_.WaitForItem(20s).has_value(); }

  desktop::MenuEntry Menu() {
    auto menu = harness_.Menu();
    return menu ? *menu : desktop::MenuEntry{};
  }
  bool WaitForLabel(const std::string& label) {
    return Eventually([&] { return Menu().Find(label) != nullptr; }, 20s);
  }
  // The main menu as built at start, with the placeholder server list.
  void ExpectTheFirstMenu() {
    EXPECT_THAT(Labels(Menu()),
                ElementsAre(std::string(kProduct) + " " + kVersion, "-", "Connect", "Connect To...",
                            "-", "Check for update...", "Advanced", "-", "Quit"));
    EXPECT_THAT(SubmenuLabels("Connect To..."), ElementsAre("test"));
    EXPECT_THAT(SubmenuLabels("Advanced"), ElementsAre("Measure ping latency", "Run on startup",
                                                       "-", "Open Log File...", "-", kImportItem));
  }
  std::vector<std::string> SubmenuLabels(const std::string& label) {
    const desktop::MenuEntry menu = Menu();
    const desktop::MenuEntry* entry = menu.Find(label);
    return entry ? Labels(*entry) : std::vector<std::string>{"<no " + label + ">"};
  }
  void Click(const std::string& label) {
    auto clicked = harness_.Click(label);
    ASSERT_TRUE(clicked) << "click " << label << ": " << clicked.error().Message();
  }

  // Notification texts from position `from` on; every title must be the
  // product name.
  std::vector<std::string> Notified(std::size_t from = 0) {
    std::vector<std::string> texts;
    const auto all = harness_.Notifications();
    for (std::size_t i = from; i < all.size(); ++i) {
      EXPECT_EQ(all[i].summary, kProduct) << "title of \"" << all[i].body << "\"";
      texts.push_back(all[i].body);
    }
    return texts;
  }
  std::size_t NotificationCount() { return harness_.Notifications().size(); }
  // Waits until `count` notifications came after `from`; returns them.
  std::vector<std::string> WaitForNotified(std::size_t from, std::size_t count) {
    harness_.WaitForNotifications(from + count, 20s);
    return Notified(from);
  }

  // ---- the person ----

  // Types into the field that has the keyboard in a window just shown, as a
  // person who checks what they typed would: the first keys can reach the
  // client before it has made the new window its active one, and are lost
  // then; the second time, over the whole field, they are not.
  static void TypeIntoNewWindow(const std::string& text) {
    person::Type(text);
    person::Key("ctrl+a");
    person::Type(text);
  }

  // Opens the import panel from the menu and types the path of the profile
  // into it, then answers the prompts that follow with `answers` (each a
  // list of fields, Tab between them, Return at the end).
  void ImportThroughTheDialogs(pid_t client, const std::string& path,
                               const std::vector<std::vector<std::string>>& answers) {
    ASSERT_NO_FATAL_FAILURE(Click(kImportItem));
    std::string window = person::FocusNextWindow(client, "");
    ASSERT_FALSE(window.empty()) << "the open panel never showed";
    TypeIntoNewWindow(path);
    person::Key("Return");
    for (const auto& fields : answers) {
      window = person::FocusNextWindow(client, window);
      ASSERT_FALSE(window.empty()) << "a prompt never showed";
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i == 0) {
          TypeIntoNewWindow(fields[i]);
        } else {
          person::Key("Tab");
          person::Type(fields[i]);
        }
      }
      person::Key("Return");
    }
  }

  // Opens the import panel from the menu, types `path` into it and waits
  // until the prompt that follows (titled with the product name) is the
  // client's only window, the panel and its passing windows gone; `prompt`
  // is that window.
  void OpenThePromptOfAnImport(pid_t client, const std::string& path, std::string& prompt) {
    ASSERT_NO_FATAL_FAILURE(Click(kImportItem));
    const std::string panel = person::FocusNextWindow(client, "");
    ASSERT_FALSE(panel.empty()) << "the open panel never showed";
    TypeIntoNewWindow(path);
    person::Key("Return");
    ASSERT_FALSE(person::FocusNextWindow(client, panel).empty()) << "the prompt never showed";
    ASSERT_TRUE(Eventually(
        [&] {
          const auto windows = person::VisibleWindows(client);
          prompt = windows.size() == 1 && person::WindowName(windows.front()) == kProduct
                       ? windows.front()
                       : "";
          return !prompt.empty();
        },
        10s))
        << "windows: " << ::testing::PrintToString(person::VisibleWindows(client));
  }

  // The client ends within `timeout`; its wait status.
  int WaitForEnd(Client& client, std::chrono::milliseconds timeout = 20s) {
    auto status = client.Process().WaitForExit(timeout);
    EXPECT_TRUE(status) << "the client still runs after " << timeout.count() << " ms";
    return status.value_or(-1);
  }

  // Neither output of any client run holds the text.
  void ExpectNowhereInOutput(const std::string& secret) {
    for (const auto& c : clients_) {
      EXPECT_EQ(c->Stderr().find(secret), std::string::npos) << "standard error holds " << secret;
      EXPECT_EQ(c->Stdout().find(secret), std::string::npos) << "standard output holds " << secret;
    }
  }

  const qirna::testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.Path();
  std::string home_;
  desktop::DesktopHarness harness_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::vector<std::unique_ptr<Client>> clients_;
  bool fake_launchctl_ = false;
  bool read_only_registry_ = false;
};

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qirna::e2e
