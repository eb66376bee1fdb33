// A left click on a D-Bus status item: the harness sends the item's
// Activate, as a panel does. The main menu opens at the pointer, drawn by
// Qt, its labels in the form Qt draws while it is open and in dbusmenu's
// form again once it has closed; a second left click changes nothing while
// it is open, and none opens a menu under a modal dialog. The real client's
// left click, on a D-Bus panel and in a real X11 tray, is an end-to-end
// case (tests/e2e/left_click_test.cpp).
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QMenu>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/traymenu.h"
#include "common/log/log.h"
#include "common/process/process.h"
#include "tests/client/tray/vpntray/support.h"
#include "tests/support/desktop/harness.h"
#include "tests/support/testing/log_capture.h"

namespace qirna::vpntray {
namespace {

using namespace std::chrono_literals;
using desktop::ShownLabels;
using testing::Click;

// Names with the characters that differ between the two label forms.
const std::vector<std::string> kNames = {"vpn_1&x.example:443", "__x_", "&a&b&&c"};

// Runs `fn` on the main thread and waits for it.
void OnMainThread(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  RunOnMainThread([&] {
    fn();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(done) << "the main thread did not answer";
}

struct Shown {
  QWidget* popup = nullptr;
  QPoint at;
  std::vector<std::string> servers;  // the server menu's labels as the menu has them
};

Shown Look(const testing::ModelMenus& m) {
  Shown shown;
  OnMainThread([&] {
    shown.popup = QApplication::activePopupWidget();
    shown.at = g_menus[static_cast<std::size_t>(m.main)]->pos();
    for (QAction* action : g_menus[static_cast<std::size_t>(m.servers)]->actions())
      shown.servers.push_back(action->text().toStdString());
  });
  return shown;
}

TEST(LeftClickTest, ActivateOpensTheMainMenuAtThePointerAsQtDrawsIt) {
  desktop::DesktopHarness harness;
  ASSERT_TRUE(harness.Start()) << "the desktop harness needs a session bus";
  const auto m = testing::BuildModelMenus(kNames);
  QMenu* main = g_menus[static_cast<std::size_t>(m.main)];
  log::SetLogLevel("debug");
  qirna::testing::LogCapture log;

  std::thread person([&] {
    struct StopTray {
      ~StopTray() {
        RunOnMainThread([] { die(); });
      }
    } stop;
    ASSERT_TRUE(harness.WaitForItem(20s)) << "the status item never registered";
    // The panel names the item after the application.
    EXPECT_EQ(harness.ItemProperty("Title").value_or("?"), "Qirna VPN Client");
    // Answered once the Activate sent before it has been handled.
    const auto activate = [&](int x, int y) {
      ASSERT_TRUE(harness.Activate(x, y));
      ASSERT_TRUE(harness.ItemProperty("Title"));
    };

    OnMainThread([] { QCursor::setPos(300, 200); });
    activate(300, 200);
    Shown shown = Look(m);
    EXPECT_EQ(shown.popup, main) << "the main menu is not open";
    EXPECT_EQ(shown.at, QPoint(300, 200));
    // As a QMenu reads its text: "&&" for "&", "_" as it is.
    EXPECT_EQ(shown.servers,
              (std::vector<std::string>{"vpn_1&&x.example:443", "__x_", "&&a&&b&&&&c"}));

    // A second left click while it is open: the same menu, where it was.
    OnMainThread([] { QCursor::setPos(500, 400); });
    activate(500, 400);
    shown = Look(m);
    EXPECT_EQ(shown.popup, main);
    EXPECT_EQ(shown.at, QPoint(300, 200));

    // Its items work as the panel's do: Down goes to "Connect" (the title
    // is disabled).
    EXPECT_TRUE(process::Run("xdotool", {"key", "Down", "Return"}));
    EXPECT_TRUE(testing::WaitForClicks(1, 10s));
    // Closed: the panel reads the names as written again.
    EXPECT_EQ(Look(m).popup, nullptr);
    auto menu = harness.Menu();
    ASSERT_TRUE(menu) << menu.error().Message();
    const desktop::MenuEntry* connectTo = menu->Find("Connect To...");
    ASSERT_NE(connectTo, nullptr);
    EXPECT_EQ(ShownLabels(*connectTo), kNames);

    // Under a modal dialog no menu opens, and it says so; once the dialog
    // is gone one does.
    QDialog* dialog = nullptr;
    OnMainThread([&] {
      dialog = new QDialog;
      dialog->setModal(true);
      dialog->show();
    });
    activate(300, 200);
    EXPECT_EQ(Look(m).popup, nullptr);
    EXPECT_NE(log.Text().find(qirna::testing::Record(
                  "debug", "[left click on the status item ignored while a dialog is open]")),
              std::string::npos)
        << log.Text();
    OnMainThread([&] { delete dialog; });
    activate(300, 200);
    EXPECT_EQ(Look(m).popup, main);
    OnMainThread([&] { main->hide(); });
  });

  QTimer::singleShot(60000, [] {
    ADD_FAILURE() << "the tray was still running after a minute";
    die();
  });
  runTrayIcon("Qirna VPN Client", "AppIcon", "TrayIcon", static_cast<std::int32_t>(m.main));
  person.join();
  EXPECT_EQ(testing::Clicks(), (std::vector<Click>{{101, false, {}}}));
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qirna::vpntray::testing::ReceiveClicks();
  initNSApp();
  return RUN_ALL_TESTS();
}
