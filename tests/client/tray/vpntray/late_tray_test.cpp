// The status item when the panel comes up after the tray runs: the desktop
// harness starts without its watcher, as a session whose panel is still
// starting. What the tray does meanwhile (relabelling, a new server menu,
// notifications) must show once the item does; a watcher whose host is not
// up yet is not enough; a panel that restarts gets the item again. One case
// per program: Qt's choice of tray holds for the whole process.
#include <QApplication>
#include <QTimer>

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

// Blocks the calling thread until the main thread has run everything handed
// to it so far.
bool MainThreadCaughtUp() {
  std::atomic<bool> ran{false};
  RunOnMainThread([&] { ran = true; });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return ran;
}

TEST(LateTrayTest, ItemShowsTheCurrentMenuOnceThePanelIsUpAndAgainAfterItRestarts) {
  desktop::DesktopHarness harness;
  ASSERT_TRUE(harness.Start({.watcher = false, .host = false}))
      << "the desktop harness needs a session bus";
  TrayApp app;
  const auto m = testing::BuildModelMenus({"test"});
  // Before the item exists and before the event loop runs.
  setMenuItemText(m.main, 101, "Disconnect");
  testing::OnClick = [](std::int64_t id, bool) {
    if (id == 109) die();
  };

  std::thread person([&] {
    struct StopTray {
      ~StopTray() {
        RunOnMainThread([] { die(); });
      }
    } stop;
    // The event loop runs: the tray has decided to wait.
    ASSERT_TRUE(MainThreadCaughtUp());
    EXPECT_TRUE(harness.Items().empty());

    // While it waits: a new server menu, a relabelling, a notification.
    RunOnMainThread([&] {
      updateServerList(m.main, testing::BuildServerMenu({"vpn_1.example:443"}), 102);
      setMenuItemText(m.main, 103, "Check for update now");
    });
    app.CreateNotification("Qirna VPN Client", "while waiting");
    ASSERT_TRUE(harness.WaitForNotifications(1, 10s)) << "notifications wait for the item";

    // A watcher whose host is not up: Qt would find no D-Bus tray yet.
    ASSERT_TRUE(harness.StartWatcher());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (harness.HostQueries() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(harness.HostQueries(), 0u) << "the tray never asked the new watcher for a host";
    ASSERT_TRUE(MainThreadCaughtUp());
    EXPECT_FALSE(harness.WaitForItem(1s)) << "the item registered before a host was up";

    // The host comes up: the item registers, with the menu as it is now.
    harness.SetHostRegistered(true);
    ASSERT_TRUE(harness.WaitForItem(20s)) << "the item never registered";
    auto menu = harness.Menu();
    ASSERT_TRUE(menu) << menu.error().Message();
    EXPECT_EQ(ShownLabels(*menu), (std::vector<std::string>{
                                      "Qirna VPN Client 1.0.1", "-", "Disconnect", "Connect To...",
                                      "-", "Check for update now", "Advanced", "-", "Quit"}));
    const MenuEntry* servers = menu->Find("Connect To...");
    ASSERT_NE(servers, nullptr);
    EXPECT_EQ(ShownLabels(*servers), std::vector<std::string>{"vpn_1.example:443"});
    ASSERT_TRUE(harness.Click("Disconnect"));
    ASSERT_TRUE(testing::WaitForClicks(1, 10s));

    // The panel restarts: the item registers with the new watcher.
    ASSERT_TRUE(harness.StopWatcher());
    EXPECT_TRUE(harness.Items().empty());
    ASSERT_TRUE(harness.StartWatcher());
    ASSERT_TRUE(harness.WaitForItem(20s)) << "the item did not register with the new watcher";
    menu = harness.Menu();
    ASSERT_TRUE(menu) << menu.error().Message();
    EXPECT_NE(menu->Find("Check for update now"), nullptr) << desktop::FormatMenu(*menu);

    EXPECT_TRUE(harness.Click("Quit"));
    EXPECT_TRUE(testing::WaitForClicks(2, 10s));
  });

  QTimer::singleShot(60000, [] {
    ADD_FAILURE() << "the tray was still running after a minute";
    die();
  });
  runTrayIcon("Qirna VPN Client", "AppIcon", "TrayIcon", static_cast<std::int32_t>(m.main));
  person.join();

  EXPECT_EQ(testing::Clicks(), (std::vector<Click>{{101, false, {}}, {109, false, {}}}));
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qirna::vpntray::testing::ReceiveClicks();
  initNSApp();
  return RUN_ALL_TESTS();
}
