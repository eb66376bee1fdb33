// The status item on a desktop: the harness plays the panel and the
// notification service on a private session bus, reads the menu the way a
// panel does (dbusmenu GetLayout), clicks through D-Bus and records the
// notifications. The tray runs its event loop on the main thread; a driver
// thread acts as the person at the desktop.
#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/trayapp.h"
#include "tests/client/tray/vpntray/support.h"
#include "tests/support/desktop/harness.h"

namespace qirna::vpntray {
namespace {

using namespace std::chrono_literals;
using desktop::MenuEntry;
using desktop::ShownLabels;
using testing::Click;

// Server names with the characters that mark mnemonics in a QMenu ("&") or
// access keys in dbusmenu ("_"), alone, doubled, first and last.
const std::vector<std::string> kMarkedNames = {"vpn_1&x.example:443", "&a&b&&c", "__x_", "_", "&"};

TEST(StatusItemTest, MenuClicksAndNotificationsTravelOverTheDesktopBus) {
  desktop::DesktopHarness harness;
  ASSERT_TRUE(harness.Start()) << "the desktop harness needs a session bus";
  TrayApp app;
  std::vector<std::string> servers = {"test", "Z\xC3\xBCrich"};
  servers.insert(servers.end(), kMarkedNames.begin(), kMarkedNames.end());
  const auto m = testing::BuildModelMenus(servers);
  const auto main = std::this_thread::get_id();
  testing::OnClick = [](std::int64_t id, bool) {
    if (id == 109) die();  // as the tray model does for Quit
  };

  std::thread person([&] {
    // However this thread ends, the tray stops (a second quit does nothing).
    struct StopTray {
      ~StopTray() {
        RunOnMainThread([] { die(); });
      }
    } stop;
    auto item = harness.WaitForItem(20s);
    ASSERT_TRUE(item) << "the status item never registered with the watcher";

    // The whole menu, submenus included, as a panel shows it.
    auto menu = harness.Menu();
    ASSERT_TRUE(menu) << menu.error().Message();
    EXPECT_EQ(ShownLabels(*menu),
              (std::vector<std::string>{"Qirna VPN Client 1.0.1", "-", "Connect", "Connect To...",
                                        "-", "Check for update...", "Advanced", "-", "Quit"}));
    const MenuEntry* title = menu->Find("Qirna VPN Client 1.0.1");
    ASSERT_NE(title, nullptr);
    EXPECT_FALSE(title->enabled);
    const MenuEntry* connectTo = menu->Find("Connect To...");
    ASSERT_NE(connectTo, nullptr);
    EXPECT_FALSE(connectTo->enabled);
    // Names given before the item existed read exactly as written.
    EXPECT_EQ(ShownLabels(*connectTo), servers);
    const MenuEntry* advanced = menu->Find("Advanced");
    ASSERT_NE(advanced, nullptr);
    EXPECT_EQ(
        ShownLabels(*advanced),
        (std::vector<std::string>{"Measure ping latency", "Run on startup", "-", "Open Log File...",
                                  "-", "Import Configuration Profile..."}));

    // A relabelling handed to the main thread shows in the next layout.
    RunOnMainThread([&] { setMenuItemText(m.main, 101, "Disconnect"); });
    menu = harness.Menu();
    ASSERT_TRUE(menu) << menu.error().Message();
    EXPECT_NE(menu->Find("Disconnect"), nullptr);
    EXPECT_EQ(menu->Find("Connect"), nullptr);

    // And so do names given once the item shows: a new server menu and a
    // relabelled item.
    std::vector<std::string> later = kMarkedNames;
    std::reverse(later.begin(), later.end());
    RunOnMainThread([&m, later] {
      updateServerList(m.main, testing::BuildServerMenu(later), 102);
      setMenuItemText(m.main, 103, "Check_for & update");
    });
    const std::vector<std::string> relabelled = {
        "Qirna VPN Client 1.0.1", "-",        "Disconnect", "Connect To...", "-",
        "Check_for & update",     "Advanced", "-",          "Quit"};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      menu = harness.Menu();
      ASSERT_TRUE(menu) << menu.error().Message();
    } while (ShownLabels(*menu) != relabelled && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(ShownLabels(*menu), relabelled) << desktop::FormatMenu(*menu);
    connectTo = menu->Find("Connect To...");
    ASSERT_NE(connectTo, nullptr);
    EXPECT_EQ(ShownLabels(*connectTo), later);

    // A click through D-Bus reaches the click receiver on the main thread.
    ASSERT_TRUE(harness.Click("Disconnect"));
    ASSERT_TRUE(testing::WaitForClicks(1, 10s));
    EXPECT_EQ(testing::Clicks()[0], (Click{101, false, {}}));
    EXPECT_EQ(testing::Clicks()[0].thread, main);

    // Notifications from this thread reach the desktop, in call order.
    app.CreateNotification("Qirna VPN Client", "Establishing VPN connection...");
    app.CreateNotification("Qirna VPN Client", "VPN is now connected");
    app.CreateNotification("VPN Setting", "Z\xC3\xBCrich");
    EXPECT_TRUE(harness.WaitForNotifications(3, 10s));
    const auto notes = harness.Notifications();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].summary, "Qirna VPN Client");
    EXPECT_EQ(notes[0].body, "Establishing VPN connection...");
    EXPECT_EQ(notes[1].body, "VPN is now connected");
    EXPECT_EQ(notes[2].summary, "VPN Setting");
    EXPECT_EQ(notes[2].body, "Z\xC3\xBCrich");
    EXPECT_EQ(notes[0].appName, "Qirna VPN Client");
    EXPECT_TRUE(notes[0].actions.empty());

    // Quit ends the event loop.
    EXPECT_TRUE(harness.Click("Quit"));
    EXPECT_TRUE(testing::WaitForClicks(2, 10s));
  });

  // Should the person get stuck, the tray still stops.
  QTimer::singleShot(60000, [] {
    ADD_FAILURE() << "the tray was still running after a minute";
    die();
  });
  runTrayIcon("Qirna VPN Client", "AppIcon", "TrayIcon", static_cast<std::int32_t>(m.main));
  person.join();

  EXPECT_EQ(testing::Clicks(), (std::vector<Click>{{101, false, {}}, {109, false, {}}}));
  // The images are resources of the program.
  EXPECT_FALSE(QApplication::windowIcon().isNull());
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A notification before the application object exists opens the session
  // bus connection early (nobody receives this one); the status item must
  // still work over it afterwards.
  createNotification("Qirna VPN Client", "before the application");
  qirna::vpntray::testing::ReceiveClicks();
  initNSApp();
  return RUN_ALL_TESTS();
}
