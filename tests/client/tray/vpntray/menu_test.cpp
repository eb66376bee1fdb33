// The native menu layer without a desktop panel: the record and menu tables
// after the model's first build, the click path with its check marks and
// first-match rule, changes by tag (top level only), empty menus, work
// handed to the main thread, and failures carried out of the event loop.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/traymenu.h"
#include "tests/client/tray/vpntray/support.h"
#include "tests/support/testing/events.h"

namespace qirna::vpntray {
namespace {

using qirna::testing::ProcessEventsUntil;
using testing::BuildModelMenus;
using testing::BuildServerMenu;
using testing::Click;
using testing::Clicks;

std::vector<std::int32_t> Tags(QMenu* menu) {
  std::vector<std::int32_t> tags;
  for (QAction* a : menu->actions()) tags.push_back(TagOf(a));
  return tags;
}

std::vector<std::string> Texts(QMenu* menu) {
  std::vector<std::string> texts;
  for (QAction* a : menu->actions())
    texts.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return texts;
}

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initNSApp();  // fresh tables for every test
    testing::ClearClicks();
    testing::OnClick = nullptr;
  }
  void TearDown() override { testing::OnClick = nullptr; }

  static QAction* In(std::int32_t menu, std::int32_t tag) {
    QAction* a = findMenuItem(menu, tag);
    EXPECT_NE(a, nullptr) << "no item " << tag << " in menu " << menu;
    return a;
  }
};

TEST_F(MenuTest, FirstBuildRegistersThreeMenusAndEveryRecordInOrder) {
  const auto m = BuildModelMenus({"test"});
  EXPECT_EQ(m.servers, 0);
  EXPECT_EQ(m.advanced, 1);
  EXPECT_EQ(m.main, 2);
  ASSERT_EQ(g_menus.size(), 3u);

  // 1 + 6 + 9 records, separators (id 0) included, in build order.
  std::vector<std::int32_t> ids;
  std::vector<bool> separators;
  for (const auto& r : g_menuitems) {
    ids.push_back(r.itemid);
    separators.push_back(r.isSeparator);
  }
  EXPECT_EQ(ids, (std::vector<std::int32_t>{120, 106, 107, 0, 110, 0, 108, 100, 0, 101, 102, 0, 103,
                                            105, 0, 109}));
  EXPECT_EQ(std::count(separators.begin(), separators.end(), true), 5);

  EXPECT_EQ(Texts(g_menus[2]),
            (std::vector<std::string>{"Qirna VPN Client 1.0.1", "-", "Connect", "Connect To...",
                                      "-", "Check for update...", "Advanced", "-", "Quit"}));
  EXPECT_EQ(Tags(g_menus[2]), (std::vector<std::int32_t>{100, 0, 101, 102, 0, 103, 105, 0, 109}));
  EXPECT_EQ(Texts(g_menus[1]),
            (std::vector<std::string>{"Measure ping latency", "Run on startup", "-",
                                      "Open Log File...", "-", "Import Configuration Profile..."}));
  EXPECT_EQ(Texts(g_menus[0]), (std::vector<std::string>{"test"}));

  EXPECT_FALSE(In(m.main, 100)->isEnabled());
  EXPECT_FALSE(In(m.main, 102)->isEnabled());
  EXPECT_TRUE(In(m.main, 101)->isEnabled());
  EXPECT_EQ(In(m.main, 102)->menu(), g_menus[0]);
  EXPECT_EQ(In(m.main, 105)->menu(), g_menus[1]);
  // Check boxes start without a mark.
  EXPECT_FALSE(In(m.advanced, 106)->isChecked());
}

TEST_F(MenuTest, ClicksToggleCheckBoxesAndReportTheState) {
  const menuitem_t records[] = {
      {106, "Measure ping latency", -1, true, false, false},
      {108, "Import Configuration Profile...", -1, false, false, false},
  };
  const std::int32_t menu = newMenuFromItems(2, records);
  QAction* box = In(menu, 106);
  QAction* plain = In(menu, 108);

  struct Step {
    QAction* item;
    Click reported;
    bool boxChecked;
  };
  const Step steps[] = {
      {box, {106, true, {}}, true},     {box, {106, false, {}}, false},
      {plain, {108, false, {}}, false}, {box, {106, true, {}}, true},
      {plain, {108, false, {}}, true},  // leaves the other item's mark alone
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    steps[i].item->trigger();
    ASSERT_EQ(Clicks().size(), i + 1);
    EXPECT_EQ(Clicks().back(), steps[i].reported);
    EXPECT_EQ(box->isChecked(), steps[i].boxChecked);
    EXPECT_FALSE(plain->isChecked());
  }
  // The mark lives in the item only: the records are unchanged.
  EXPECT_TRUE(g_menuitems[0].hasCheckbox);
  EXPECT_FALSE(g_menuitems[1].hasCheckbox);
}

TEST_F(MenuTest, InsertedItemStandsAboveItsNeighbourAndReportsNothing) {
  const auto m = BuildModelMenus({"test"});
  const std::size_t records = g_menuitems.size();
  insertUpdateString(m.main, 105, 104, "Update to 1.0.2");
  EXPECT_EQ(Tags(g_menus[m.main]),
            (std::vector<std::int32_t>{100, 0, 101, 102, 0, 103, 104, 105, 0, 109}));
  EXPECT_EQ(g_menuitems.size(), records);

  In(m.main, 104)->trigger();
  EXPECT_TRUE(Clicks().empty());
  In(m.main, 101)->trigger();
  EXPECT_EQ(Clicks(), (std::vector<Click>{{101, false, {}}}));

  removeMenuItem(m.main, 104);
  EXPECT_EQ(Tags(g_menus[m.main]),
            (std::vector<std::int32_t>{100, 0, 101, 102, 0, 103, 105, 0, 109}));
  // Tags that are not top-level items: nothing to insert at or remove.
  insertUpdateString(m.main, 106, 104, "Update");
  removeMenuItem(m.main, 106);
  EXPECT_EQ(Tags(g_menus[m.main]),
            (std::vector<std::int32_t>{100, 0, 101, 102, 0, 103, 105, 0, 109}));
  EXPECT_EQ(Tags(g_menus[m.advanced]), (std::vector<std::int32_t>{106, 107, 0, 110, 0, 108}));
}

TEST_F(MenuTest, ChangesByTagReachTopLevelItemsOnly) {
  const auto m = BuildModelMenus({"test"});
  setMenuItemText(m.main, 101, "Disconnect");
  EXPECT_EQ(In(m.main, 101)->text(), "Disconnect");

  // 106 and 120 live only in submenus of the main menu.
  setMenuItemText(m.main, 106, "changed");
  setMenuItemText(m.main, 120, "changed");
  EXPECT_EQ(In(m.advanced, 106)->text(), "Measure ping latency");
  EXPECT_EQ(In(m.servers, 120)->text(), "test");
  EXPECT_EQ(Texts(g_menus[m.main]),
            (std::vector<std::string>{"Qirna VPN Client 1.0.1", "-", "Disconnect", "Connect To...",
                                      "-", "Check for update...", "Advanced", "-", "Quit"}));

  const std::int32_t other = BuildServerMenu({"a"});
  updateServerList(m.main, other, 106);
  EXPECT_EQ(In(m.main, 102)->menu(), g_menus[m.servers]);
  EXPECT_EQ(In(m.main, 105)->menu(), g_menus[m.advanced]);
}

TEST_F(MenuTest, RebuiltServerMenuHangsUnderItsItemAndTheFirstRecordWins) {
  const auto m = BuildModelMenus({"test"});
  const std::int32_t servers = BuildServerMenu({"alpha", "beta"});
  EXPECT_EQ(servers, 3);
  updateServerList(m.main, servers, 102);
  EXPECT_EQ(In(m.main, 102)->menu(), g_menus[3]);
  EXPECT_EQ(g_menus.size(), 4u);  // the old server menu stays registered
  EXPECT_EQ(g_menuitems.size(), 18u);

  In(servers, 121)->trigger();
  In(servers, 120)->trigger();  // matched to the first server menu's record
  EXPECT_EQ(Clicks(), (std::vector<Click>{{121, false, {}}, {120, false, {}}}));

  const std::int32_t empty = BuildServerMenu({});
  updateServerList(m.main, empty, 102);
  EXPECT_TRUE(In(m.main, 102)->menu()->actions().isEmpty());
}

TEST_F(MenuTest, EmptyMenuGetsAHandleOfItsOwn) {
  const std::int32_t first = newMenuFromItems(0, nullptr);
  const std::int32_t second = newMenuFromItems(-1, nullptr);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  ASSERT_EQ(g_menus.size(), 2u);
  EXPECT_TRUE(g_menus[0]->actions().isEmpty());
  EXPECT_TRUE(g_menuitems.empty());
  EXPECT_EQ(findMenuItem(first, 0), nullptr);
}

TEST_F(MenuTest, LabelsAreUtf8AndMarkNoMnemonic) {
  // No status item speaks D-Bus here: the labels are for a QMenu.
  for (const char* label : {"Z\xC3\xBCrich & Genf", "vpn_1&x.example:443", "&a&&b_", "_"}) {
    SCOPED_TRACE(label);
    const menuitem_t records[] = {{120, label, -1, false, false, false}};
    const std::int32_t menu = newMenuFromItems(1, records);
    setMenuItemText(menu, 120, label);
    for (QAction* item : {In(menu, 120), g_menus[menu]->actions().constFirst()}) {
      // What the menu draws: the text without mnemonic marking.
      EXPECT_EQ(QString(item->text()).replace(QStringLiteral("&&"), QStringLiteral("&")),
                QString::fromUtf8(label));
      EXPECT_EQ(QKeySequence::mnemonic(item->text()), QKeySequence());
    }
  }
}

// A click that arrives while another is being handled, or while a dialog
// is open (the panel's clicks reach the dialog's own event loop), reports
// nothing and leaves check marks alone; once that is over, clicks report
// again.
TEST_F(MenuTest, ClicksDuringAClickOrADialogReportNothing) {
  const auto m = BuildModelMenus({"test"});
  QAction* box = In(m.advanced, 106);
  box->setEnabled(true);
  box->trigger();  // checked
  ASSERT_TRUE(box->isChecked());
  testing::ClearClicks();
  const auto clickAll = [&] {
    for (std::int32_t tag : {101, 109}) In(m.main, tag)->trigger();
    In(m.advanced, 108)->trigger();
    box->trigger();
  };
  // Closes the prompt once it shows, after clicking everything under it.
  const auto clickUnderThePrompt = [&] {
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(ProcessEventsUntil([] { return QApplication::activeModalWidget(); }));
      clickAll();
      QApplication::activeModalWidget()->close();
    });
  };

  // Inside a click, without a dialog.
  testing::OnClick = [&](std::int64_t id, bool) {
    if (id == 103) clickAll();
  };
  In(m.main, 103)->trigger();
  EXPECT_EQ(Clicks(), (std::vector<Click>{{103, false, {}}}));
  EXPECT_TRUE(box->isChecked());

  // Inside a click that shows a prompt.
  testing::ClearClicks();
  testing::OnClick = [&](std::int64_t id, bool) {
    if (id != 108) return;
    clickUnderThePrompt();
    credentials_t credentials{nullptr, nullptr};
    promptForCredentials(&credentials);
  };
  In(m.advanced, 108)->trigger();
  EXPECT_EQ(Clicks(), (std::vector<Click>{{108, false, {}}}));

  // A prompt shown outside any click.
  testing::ClearClicks();
  testing::OnClick = nullptr;
  clickUnderThePrompt();
  credentials_t credentials{nullptr, nullptr};
  promptForPassword(&credentials);
  EXPECT_TRUE(Clicks().empty());
  EXPECT_TRUE(box->isChecked());

  // Over: every click reports again.
  clickAll();
  EXPECT_EQ(Clicks(), (std::vector<Click>{
                          {101, false, {}}, {109, false, {}}, {108, false, {}}, {106, false, {}}}));
  EXPECT_FALSE(box->isChecked());
}

// Work handed over from other threads runs on the main thread, in the order
// each thread handed it over.
TEST(MainThreadTest, HandedOverWorkRunsOnTheMainThreadInCallOrder) {
  const auto main = std::this_thread::get_id();
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i)
      RunOnMainThread([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
  });
  worker.join();
  EXPECT_TRUE(order.empty());  // nothing runs before the main thread's loop does
  ASSERT_TRUE(ProcessEventsUntil([&] { return order.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  for (const auto& t : threads) EXPECT_EQ(t, main);

  bool ran = false;
  RunOnMainThread([&] { ran = true; });
  EXPECT_TRUE(ran);  // on the main thread: at once
}

// A failure raised by a click or by handed-over work does not unwind through
// Qt: it ends the loop and is rethrown after it.
TEST_F(MenuTest, FailuresEndTheLoopAndAreRethrownAfterIt) {
  const menuitem_t records[] = {{109, "Quit", -1, false, false, false}};
  const std::int32_t menu = newMenuFromItems(1, records);
  testing::OnClick = [](std::int64_t, bool) { throw std::runtime_error("from the click"); };
  QTimer::singleShot(0, [menu] { findMenuItem(menu, 109)->trigger(); });
  EXPECT_EQ(QApplication::exec(), 1);
  EXPECT_THROW(
      {
        try {
          RethrowHeldFailure();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "from the click");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_NO_THROW(RethrowHeldFailure());  // forgotten once rethrown

  std::thread worker([] { RunOnMainThread([] { throw std::logic_error("handed over"); }); });
  worker.join();
  EXPECT_EQ(QApplication::exec(), 1);
  EXPECT_THROW(RethrowHeldFailure(), std::logic_error);
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qirna::vpntray::testing::ReceiveClicks();
  initNSApp();
  return RUN_ALL_TESTS();
}
