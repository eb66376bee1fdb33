// The tray menu model over the real Qt layer: the three menus of a first
// build, the click records each item yields (open panel, Quit, Open Log
// File), the Connect/Disconnect label from any thread and before the menu
// exists, server-list and update-item changes, and failures carried out of
// Run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include "client/tray/vpntray/menu_model.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/trayapp.h"
#include "client/tray/vpntray/traymenu.h"
#include "tests/client/tray/support.h"
#include "tests/support/testing/events.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::vpntray {
namespace {

using namespace testing;
using qirna::testing::ProcessEventsUntil;
using Strings = std::vector<std::string>;

// One callback invocation: the item id, and the Params value copied out of the pointer the
// callback was handed.
struct Clicked {
  std::int64_t id;
  Params params;
};

// Flattens a click into one line so a whole sequence compares as strings; the bools print as 0 or
// 1, giving for a first-server click "120 checked=0 server=1 index=0 path=\"\"".
std::string Describe(const Clicked& c) {
  std::ostringstream out;
  out << c.id << " checked=" << c.params.IsChecked << " server=" << c.params.IsServer
      << " index=" << c.params.ServerIndex << " path=\"" << c.params.FilePath << "\"";
  return out.str();
}

// The main menu after a first build, "-" standing for each separator; tests that add the update
// item insert its label at index 6, just above "Advanced".
const Strings kMainLabels = {"Qirna VPN Client 1.0.1", "-",        "Connect", "Connect To...", "-",
                             "Check for update...",    "Advanced", "-",       "Quit"};

// Each test gets a fresh TrayApp with the single server "test" and a callback that records every
// click in order.
class TrayModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.Servers = {"test"};
    // Dereferences p during the call, so each record keeps the Params as they were for that click.
    app.Callback = [this](std::int64_t id, Params* p) { clicks.push_back({id, *p}); };
  }

  // Reads the live text of the Connect item in the app's main menu, so it needs the menu built by
  // Run.
  std::string ConnectLabel() { return Item(app.menu, ItemConnect)->text().toStdString(); }

  std::vector<std::string> Described() const {
    std::vector<std::string> out;
    for (const auto& c : clicks) out.push_back(Describe(c));
    return out;
  }

  TrayApp app;
  std::vector<Clicked> clicks;
};

// Menu handles follow build order: servers 0, Advanced 1, main 2.
TEST_F(TrayModelTest, FirstRunBuildsServerAdvancedAndMainMenus) {
  RunWith(app, [&] {
    EXPECT_EQ(app.menu, 2);
    ASSERT_EQ(g_menus.size(), 3u);

    EXPECT_EQ(Labels(0), Strings{"test"});
    EXPECT_EQ(Tags(0), std::vector<std::int64_t>{120});
    EXPECT_EQ(Labels(1), (Strings{"Measure ping latency", "Run on startup", "-", "Open Log File...",
                                  "-", "Import Configuration Profile..."}));
    EXPECT_EQ(Tags(1), (std::vector<std::int64_t>{106, 107, 0, 110, 0, 108}));
    EXPECT_EQ(Labels(2), kMainLabels);
    EXPECT_EQ(Tags(2), (std::vector<std::int64_t>{100, 0, 101, 102, 0, 103, 105, 0, 109}));

    // Disabled: the title, "Connect To..." and the two check boxes.
    for (auto [menu, tag, enabled] : {std::tuple{2, 100, false},
                                      {2, 101, true},
                                      {2, 102, false},
                                      {2, 103, true},
                                      {2, 105, true},
                                      {2, 109, true},
                                      {1, 106, false},
                                      {1, 107, false},
                                      {1, 108, true},
                                      {1, 110, true},
                                      {0, 120, true}})
      EXPECT_EQ(Item(menu, tag)->isEnabled(), enabled) << tag;
    // The two submenu items hang the menus built before the main one, by handle.
    EXPECT_EQ(Item(2, ItemConnectTo)->menu(), g_menus[0]);
    EXPECT_EQ(Item(2, ItemAdvanced)->menu(), g_menus[1]);

    // 1 + 6 + 9 records; only 106 and 107 have check boxes.
    ASSERT_EQ(g_menuitems.size(), 16u);
    // Every separator record carries id 0, an empty label and submenu -1; check boxes are on 106
    // and 107 only.
    for (const auto& record : g_menuitems) {
      EXPECT_EQ(record.hasCheckbox, record.itemid == 106 || record.itemid == 107) << record.itemid;
      if (record.isSeparator) {
        EXPECT_EQ(record.itemid, 0);
        EXPECT_STREQ(record.label, "");
        EXPECT_EQ(record.submenu, -1);
      }
    }
  });
}

// Measure ping is clicked twice, so its record shows checked=1 then checked=0; the title is
// disabled, yet its click is expected among the records.
TEST_F(TrayModelTest, ClicksReachTheCallbackWithFreshClickRecords) {
  RunWith(app, [&] {
    Click(app.menu, ItemConnect);
    Click(app.menu, ItemCheckUpdate);
    ClickIn(app.menu, ItemConnectTo, 120);
    ClickIn(app.menu, ItemAdvanced, ItemMeasurePing);
    ClickIn(app.menu, ItemAdvanced, ItemMeasurePing);
    ClickIn(app.menu, ItemAdvanced, ItemRunOnStartup);
    Click(app.menu, ItemTitle);
  });
  // Only the server item sets server=1; its index 0 is its place in the server list.
  EXPECT_EQ(Described(), (Strings{
                             "101 checked=0 server=0 index=0 path=\"\"",
                             "103 checked=0 server=0 index=0 path=\"\"",
                             "120 checked=0 server=1 index=0 path=\"\"",
                             "106 checked=1 server=0 index=0 path=\"\"",
                             "106 checked=0 server=0 index=0 path=\"\"",
                             "107 checked=1 server=0 index=0 path=\"\"",
                             "100 checked=0 server=0 index=0 path=\"\"",
                         }));
}

// OpenPanelAnswer scripts the answer to the open panel for its scope and counts how often the
// panel was shown.
TEST_F(TrayModelTest, ImportItemRunsTheOpenPanelBeforeTheCallback) {
  const qirna::testing::ScratchDir dir;
  const std::string path = dir.Write("office.qirnaprofile", "{}");

  RunWith(app, [&] {
    {
      // No file chosen: the click is still reported, with an empty path.
      OpenPanelAnswer cancel(std::nullopt);
      ClickIn(app.menu, ItemAdvanced, ItemImportProfile);
      EXPECT_EQ(cancel.Shown(), 1);
    }
    {
      // A chosen file reaches the callback as FilePath of the same click record.
      OpenPanelAnswer choose(path);
      ClickIn(app.menu, ItemAdvanced, ItemImportProfile);
      EXPECT_EQ(choose.Shown(), 1);
    }
  });
  EXPECT_EQ(Described(), (Strings{
                             "108 checked=0 server=0 index=0 path=\"\"",
                             "108 checked=0 server=0 index=0 path=\"" + path + "\"",
                         }));
}

// Calls Run directly, so the Quit click is queued with a zero timer and fires only once Run's loop
// is running.
TEST_F(TrayModelTest, QuitEndsTheRunLoopAndStillReachesTheCallback) {
  initNSApp();
  bool stillRunning = false;
  QTimer::singleShot(0, qApp, [&] { Click(app.menu, ItemQuit); });
  // Fires only when Quit did not end the loop.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    stillRunning = true;
    // Ends the loop so a Quit that fails to stop it makes the test fail instead of hang.
    die();
  });
  guard.start(10000);
  // Run returns a value here; the click that ended the loop is still recorded below.
  ASSERT_TRUE(app.Run().has_value());
  EXPECT_FALSE(stillRunning);
  EXPECT_EQ(Described(), Strings{"109 checked=0 server=0 index=0 path=\"\""});
}

// A fake log viewer on the search path: records its arguments, then waits
// on a pipe until the test lets it go.
class LogViewerTest : public TrayModelTest {
 protected:
  // The script writes its argument count and arguments to args.tmp, then renames it to args, so
  // Args never sees a half-written file; then it blocks reading the release FIFO.
  void SetUp() override {
    TrayModelTest::SetUp();
    dir = scratch_.Path();
    ASSERT_EQ(::mkfifo((dir + "/release").c_str(), 0600), 0);
    std::ofstream(dir + "/xdg-open") << "#!/bin/sh\n"
                                        "printf '%s\\n' \"$#\" \"$@\" > \""
                                     << dir << "/args.tmp\"\nmv \"" << dir << "/args.tmp\" \""
                                     << dir << "/args\"\nread line < \"" << dir << "/release\"\n";
    ::chmod((dir + "/xdg-open").c_str(), 0755);
    // Saved so TearDown can restore PATH; an unset PATH comes back as an empty one.
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // Empty until the fake viewer has renamed its file into place.
  std::string Args() {
    std::ifstream in(dir + "/args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  qirna::testing::ScratchDir scratch_;
  std::string dir;
  std::string oldPath_;
};

// The viewer is found first on PATH through dir.
TEST_F(LogViewerTest, OpenLogFileStartsTheViewerWithoutWaitingForIt) {
  ::setenv("PATH", (dir + ":" + oldPath_).c_str(), 1);
  RunWith(app, [&] {
    // The viewer blocks until released: the click came back before it ended.
    ClickIn(app.menu, ItemAdvanced, ItemOpenLog);
    EXPECT_EQ(Described(), Strings{"110 checked=0 server=0 index=0 path=\"\""});
    // The click has already returned while the viewer is still running; this waits for it to
    // record its arguments.
    EXPECT_TRUE(ProcessEventsUntil([&] { return !Args().empty(); }));
    // One argument: the log path, its spaces kept inside a single argument.
    EXPECT_EQ(Args(), "1\n/var/log/Qirna VPN Client.log\n");
    // The script is already reading the FIFO once args exists, so this open finds a reader; the
    // line written lets it exit.
    const int fd = ::open((dir + "/release").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
  });
}

// PATH names a directory that does not exist, so no viewer can be found; the click is still
// reported exactly once.
TEST_F(LogViewerTest, AViewerThatCannotStartIsNotReported) {
  ::setenv("PATH", (dir + "/nowhere").c_str(), 1);
  RunWith(app, [&] { ClickIn(app.menu, ItemAdvanced, ItemOpenLog); });
  EXPECT_EQ(Described(), Strings{"110 checked=0 server=0 index=0 path=\"\""});
}

// Connects to changed to record every relabelling and the thread it happened on.
TEST_F(TrayModelTest, SetConnectedRelabelsTheConnectItemOnTheMainThread) {
  RunWith(app, [&] {
    const auto main = std::this_thread::get_id();
    std::vector<std::string> changes;
    std::thread::id changedOn;
    QObject::connect(Item(app.menu, ItemConnect), &QAction::changed, [&] {
      changes.push_back(ConnectLabel());
      changedOn = std::this_thread::get_id();
    });

    // Called on the main thread, the label changes before the call returns.
    app.SetConnected(true);
    EXPECT_EQ(ConnectLabel(), "Disconnect");
    app.SetConnected(false);
    EXPECT_EQ(ConnectLabel(), "Connect");

    // From another thread the flag is set at once, while the label follows only after events are
    // processed.
    std::thread([&] { app.SetConnected(true); }).join();
    EXPECT_TRUE(app.connected.load());
    EXPECT_TRUE(ProcessEventsUntil([&] { return ConnectLabel() == "Disconnect"; }));
    EXPECT_EQ(changedOn, main);
    std::thread([&] {
      app.SetConnected(false);
      app.SetConnected(true);
      app.SetConnected(false);
    }).join();
    // Six changes: two from the main thread, one, then three from the workers, each in call order.
    EXPECT_TRUE(ProcessEventsUntil([&] { return changes.size() == 6; }));
    EXPECT_EQ(changes,
              (Strings{"Disconnect", "Connect", "Disconnect", "Connect", "Disconnect", "Connect"}));
  });
}

TEST_F(TrayModelTest, RelabelBeforeTheMenuExistsIsAppliedOnceItDoes) {
  // From the event loop's thread, before Run has built anything.
  std::thread([&] { app.SetConnected(true); }).join();
  // The label set from the worker before Run is applied once the menu is built.
  RunWith(app,
          [&] { EXPECT_TRUE(ProcessEventsUntil([&] { return ConnectLabel() == "Disconnect"; })); });

  // On the main thread, before the menu exists.
  TrayApp other;
  other.Servers = {"test"};
  other.Callback = [](std::int64_t, Params*) {};
  // Set on the main thread while no menu exists yet.
  other.SetConnected(true);
  RunWith(other, [&] {
    // The first build already shows the label.
    EXPECT_EQ(Item(other.menu, ItemConnect)->text().toStdString(), "Disconnect");
    // The record keeps the built label.
    EXPECT_STREQ(g_menuitems[9].label, "Connect");
  });
}

// Each call registers a new menu, handle 3 and then 4, and hangs it under Connect To; the old ones
// stay in g_menus.
TEST_F(TrayModelTest, SetServerListHangsANewServerMenuUnderConnectTo) {
  RunWith(app, [&] {
    app.SetServerList({"vpn.example.com:8443", "b.example.com"});
    ASSERT_EQ(g_menus.size(), 4u);
    EXPECT_EQ(app.Servers, (Strings{"vpn.example.com:8443", "b.example.com"}));
    EXPECT_EQ(Labels(3), (Strings{"vpn.example.com:8443", "b.example.com"}));
    EXPECT_EQ(Tags(3), (std::vector<std::int64_t>{120, 121}));
    EXPECT_EQ(Item(app.menu, ItemConnectTo)->menu(), g_menus[3]);
    EXPECT_EQ(Labels(0), Strings{"test"});  // still registered, no longer shown
    // The second server reports index=1, as the expected records below show.
    ClickIn(app.menu, ItemConnectTo, 121);

    // An empty list still registers a menu, with no items.
    app.SetServerList({});
    ASSERT_EQ(g_menus.size(), 5u);
    EXPECT_TRUE(g_menus[4]->actions().isEmpty());
    EXPECT_EQ(Item(app.menu, ItemConnectTo)->menu(), g_menus[4]);
  });
  EXPECT_EQ(Described(), Strings{"121 checked=0 server=1 index=1 path=\"\""});
}

TEST_F(TrayModelTest, SetUpdateStringShowsReplacesAndRemovesTheUpdateItem) {
  RunWith(app, [&] {
    app.SetUpdateString("Update to 1.0.2");
    Strings shown = kMainLabels;
    // Index 6 matches the tag order below, where 104 stands just above 105.
    shown.insert(shown.begin() + 6, "Update to 1.0.2");
    EXPECT_EQ(Labels(app.menu), shown);

    app.SetUpdateString("Update to 1.0.3");
    shown[6] = "Update to 1.0.3";
    EXPECT_EQ(Labels(app.menu), shown);
    EXPECT_EQ(Tags(app.menu),
              (std::vector<std::int64_t>{100, 0, 101, 102, 0, 103, 104, 105, 0, 109}));
    EXPECT_EQ(app.updateString, "Update to 1.0.3");

    // The same text again leaves one update item, not two.
    app.SetUpdateString("Update to 1.0.3");  // the same text: an equal item
    EXPECT_EQ(Labels(app.menu), shown);

    Click(app.menu, ItemUpdate);  // no record: reports nothing

    // An empty string removes the item; a second empty string changes nothing.
    app.SetUpdateString("");
    EXPECT_EQ(Labels(app.menu), kMainLabels);
    app.SetUpdateString("");
    EXPECT_EQ(Labels(app.menu), kMainLabels);
  });
  // Google Test builds the message only when the check fails, so front() is read only when clicks
  // is not empty.
  EXPECT_TRUE(clicks.empty()) << Describe(clicks.front());
}

// Changes made before Run are used by the first build, and no extra menu is registered.
TEST_F(TrayModelTest, ChangesMadeBeforeRunShowInTheFirstBuild) {
  app.SetServerList({"a", "b"});
  app.SetUpdateString("Update to 2.0");
  RunWith(app, [&] {
    EXPECT_EQ(g_menus.size(), 3u);
    EXPECT_EQ(Labels(0), (Strings{"a", "b"}));
    EXPECT_EQ(Item(app.menu, ItemUpdate)->text().toStdString(), "Update to 2.0");
  });
}

TEST_F(TrayModelTest, AFailureInAClickEndsTheLoopAndComesOutOfRun) {
  app.Callback = [](std::int64_t id, Params*) {
    if (id == ItemConnect) throw std::runtime_error("disconnect RPC failed");
  };
  bool after = false;
  // The failure in the callback ends the loop and is thrown out of RunWith.
  EXPECT_THROW(RunWith(app,
                       [&] {
                         Click(app.menu, ItemConnect);
                         after = true;
                       }),
               std::runtime_error);
  EXPECT_TRUE(after);  // the click itself returned: nothing crossed Qt's dispatch
}

// No Servers set: the first build still makes an empty server menu with handle 0 and hangs it
// under Connect To.
TEST(MenuRecordTest, EmptyServerListBuildsAnEmptyServerMenu) {
  TrayApp app;
  app.Callback = [](std::int64_t, Params*) {};
  RunWith(app, [&] {
    EXPECT_EQ(app.menu, 2);
    EXPECT_TRUE(g_menus[0]->actions().isEmpty());
    EXPECT_EQ(Item(app.menu, ItemConnectTo)->menu(), g_menus[0]);
  });
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  qirna::vpntray::testing::UsePrivateConfigDir();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
