// A left click on the status item opens the main menu at the pointer, as a
// right click does: on a D-Bus panel (the harness sends the item's
// Activate, as a panel does for a left click) and in a real X11 tray
// (Debian's trayer, clicked with xdotool). The menu is the client's own
// drawn menu; choosing "Quit" in it with the keyboard ends the client. While
// a dialog is up a left click opens nothing, as other clicks then do.
#include <cstdlib>
#include <sstream>

#include "tests/e2e/fixture.h"

namespace qirna::e2e {
namespace {

// A window's place and size on the screen.
struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
  bool Contains(int px, int py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

Geometry WindowGeometry(const std::string& window) {
  const Output out = Run({"xdotool", "getwindowgeometry", "--shell", window});
  Geometry g;
  std::istringstream lines(out.text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

void MovePointer(int x, int y) {
  Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
}

// The visible windows of the process other than those in `known`.
std::vector<std::string> NewWindows(pid_t pid, const std::vector<std::string>& known) {
  std::vector<std::string> fresh;
  for (const auto& w : person::VisibleWindows(pid))
    if (std::find(known.begin(), known.end(), w) == known.end()) fresh.push_back(w);
  return fresh;
}

// Waits for exactly one new visible window of the process: the menu.
std::string WaitForMenu(pid_t pid, const std::vector<std::string>& known) {
  std::vector<std::string> fresh;
  Eventually(
      [&] {
        fresh = NewWindows(pid, known);
        return !fresh.empty();
      },
      20s);
  EXPECT_LE(fresh.size(), 1u) << "more than one menu: " << ::testing::PrintToString(fresh);
  return fresh.empty() ? "" : fresh.front();
}

// Chooses the menu's last item, "Quit", as a person would with the keyboard
// (Up from no selection goes to the last item).
void ChooseQuit() {
  person::Key("Up");
  person::Key("Return");
}

constexpr int kPointerX = 400;
constexpr int kPointerY = 300;

class LeftClick : public EndToEnd {
 protected:
  // The development helper and the client, once the client's status item
  // has registered with the panel.
  Client& StartWithItem() {
    Helper& helper = StartHelper();
    EXPECT_TRUE(helper.WaitServing()) << helper.Log();
    Client& client = StartClient();
    EXPECT_TRUE(WaitForStatusItem()) << "no status item";
    return client;
  }
};

TEST_F(LeftClick, OnTheDBusItemOpensTheMenuAtThePointer) {
  Client& client = StartWithItem();
  ASSERT_FALSE(HasFailure());
  const pid_t pid = client.Process().Pid();

  // The panel names the item after the product, not the executable.
  for (const char* property : {"Title", "Id"}) {
    const auto value = harness_.ItemProperty(property);
    ASSERT_TRUE(value) << value.error().Message();
    EXPECT_EQ(*value, kProduct) << property;
  }

  ASSERT_THAT(person::VisibleWindows(pid), IsEmpty());
  MovePointer(kPointerX, kPointerY);
  ASSERT_TRUE(harness_.Activate(kPointerX, kPointerY));
  const std::string menu = WaitForMenu(pid, {});
  ASSERT_FALSE(menu.empty()) << "no menu opened on Activate";
  const Geometry at = WindowGeometry(menu);
  EXPECT_EQ(at.x, kPointerX);
  EXPECT_EQ(at.y, kPointerY);
  // Tall enough for the nine entries of the main menu.
  EXPECT_GT(at.height, 100);

  // A second left click while it is open opens no second menu. (The
  // property read returns once the client has handled the Activate sent
  // before it.)
  ASSERT_TRUE(harness_.Activate(kPointerX + 50, kPointerY + 50));
  ASSERT_TRUE(harness_.ItemProperty("Title"));
  EXPECT_THAT(person::VisibleWindows(pid), ElementsAre(menu));
  EXPECT_EQ(WindowGeometry(menu).x, kPointerX);

  // The menu is the client's: its Quit ends the client as the panel's does.
  ChooseQuit();
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  EXPECT_TRUE(client.HasMessage("exiting now")) << client.Stderr();
  EXPECT_THAT(helpers_.front()->Calls(), ElementsAre("VPNAuth.Auth", "VPNServiceProxy.Status"));
}

// The panel's Activate reaches the client under a modal dialog, as its
// dbusmenu clicks do: it must open no menu there (whose clicks would be
// dropped anyway); once the dialog is gone, it opens the menu again.
TEST_F(LeftClick, WhileADialogIsUpOpensNoMenu) {
  Client& client = StartWithItem();
  ASSERT_FALSE(HasFailure());
  const pid_t pid = client.Process().Pid();

  ASSERT_NO_FATAL_FAILURE(Click(kImportItem));
  const std::string panel = person::FocusNextWindow(pid, "");
  ASSERT_FALSE(panel.empty()) << "the open panel never showed";
  const auto withPanel = person::VisibleWindows(pid);

  MovePointer(kPointerX, kPointerY);
  ASSERT_TRUE(harness_.Activate(kPointerX, kPointerY));
  EXPECT_TRUE(
      client.WaitForMessage("[left click on the status item ignored while a dialog is open]"));
  EXPECT_THAT(NewWindows(pid, withPanel), IsEmpty());

  // The panel cancelled: a left click opens the menu again.
  person::Focus(panel);
  person::Key("Escape");
  ASSERT_TRUE(Eventually([&] { return person::VisibleWindows(pid).empty(); }, 20s))
      << "the open panel is still up";
  ASSERT_TRUE(harness_.Activate(kPointerX, kPointerY));
  const std::string menu = WaitForMenu(pid, {});
  ASSERT_FALSE(menu.empty()) << "no menu opened on Activate";
  ChooseQuit();
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  EXPECT_THAT(Notified(), IsEmpty());
}

// A desktop whose tray is X11's: Debian's trayer, with no
// StatusNotifierWatcher on the bus. The icon docks in it; a right click and
// a left click on the icon both open the menu at the pointer.
TEST_F(LeftClick, InARealX11TrayOpensTheMenu) {
  ASSERT_TRUE(harness_.StopWatcher());
  Child::Spec tray;
  tray.argv = {"/usr/bin/trayer",
               "--edge",
               "top",
               "--align",
               "right",
               "--widthtype",
               "request",
               "--height",
               "32",
               "--SetDockType",
               "true",
               "--transparent",
               "false"};
  tray.stdout_path = dir_ + "/trayer.out";
  tray.stderr_path = dir_ + "/trayer.err";
  Child trayer(tray);
  // Its panel window shows once it has taken the tray selection.
  ASSERT_TRUE(Eventually(
      [] {
        return e2e::Run({"xdotool", "search", "--onlyvisible", "--name", "^panel$"}).status == 0;
      },
      20s))
      << "trayer never showed its panel: " << ReadFile(dir_ + "/trayer.err");

  Helper& helper = StartHelper();
  ASSERT_TRUE(helper.WaitServing()) << helper.Log();
  Client& client = StartClient();
  const pid_t pid = client.Process().Pid();
  // The docked icon: the client's one visible window, inside trayer's
  // panel at the top right of the screen.
  std::vector<std::string> windows;
  ASSERT_TRUE(Eventually(
      [&] {
        windows = person::VisibleWindows(pid);
        return windows.size() == 1 && WindowGeometry(windows.front()).width > 0;
      },
      20s))
      << "the icon never docked: " << ::testing::PrintToString(windows) << "\n"
      << client.Stderr();
  const std::string icon = windows.front();
  const Geometry g = WindowGeometry(icon);
  EXPECT_LT(g.y, 32);
  EXPECT_GT(g.x, 1000);
  EXPECT_THAT(harness_.Items(), IsEmpty());
  const int cx = g.x + g.width / 2;
  const int cy = g.y + g.height / 2;

  for (const char* button : {"3", "1"}) {
    SCOPED_TRACE(std::string("button ") + button);
    e2e::Run({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", button});
    const std::string menu = WaitForMenu(pid, {icon});
    ASSERT_FALSE(menu.empty()) << "no menu opened";
    const Geometry at = WindowGeometry(menu);
    // At the pointer, kept on the screen: it opens below the icon and
    // reaches to the pointer or past it on the left.
    EXPECT_LE(at.x, cx);
    EXPECT_GE(at.x + at.width, cx);
    EXPECT_GE(at.y, cy - 1);
    EXPECT_GT(at.height, 100);
    if (button == std::string("3")) {
      person::Key("Escape");
      ASSERT_TRUE(Eventually([&] { return NewWindows(pid, {icon}).empty(); }, 20s))
          << "the menu did not close";
    }
  }
  ChooseQuit();
  const int status = WaitForEnd(client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  EXPECT_TRUE(client.HasMessage("exiting now")) << client.Stderr();
}

}  // namespace
}  // namespace qirna::e2e
