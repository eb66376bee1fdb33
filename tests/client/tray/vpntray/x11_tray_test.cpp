// The status item on a desktop whose tray is X11's (no StatusNotifierWatcher
// on the bus), started after the tray runs: this test plays the tray
// manager on the X server, taking the tray selection and announcing it as a
// manager does, and sees the item ask to be docked. One case per program:
// Qt's choice of tray holds for the whole process.
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "tests/client/tray/vpntray/support.h"

namespace qirna::vpntray {
namespace {

using namespace std::chrono_literals;

// A system-tray manager on its own X connection.
class FakeTrayManager {
 public:
  FakeTrayManager() : connection_(xcb_connect(nullptr, &screen_)) {}
  ~FakeTrayManager() { xcb_disconnect(connection_); }
  FakeTrayManager(const FakeTrayManager&) = delete;
  FakeTrayManager& operator=(const FakeTrayManager&) = delete;

  bool Connected() const { return xcb_connection_has_error(connection_) == 0; }

  // Takes _NET_SYSTEM_TRAY_S<screen> and announces it on the root window.
  void Start() {
    const xcb_window_t root = Root();
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t selection = Atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen_));
    xcb_set_selection_owner(connection_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t announce{};
    announce.response_type = XCB_CLIENT_MESSAGE;
    announce.format = 32;
    announce.window = root;
    announce.type = Atom("MANAGER");
    announce.data.data32[0] = XCB_CURRENT_TIME;
    announce.data.data32[1] = selection;
    announce.data.data32[2] = window_;
    xcb_send_event(connection_, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&announce));
    xcb_flush(connection_);
  }

  // Waits for an icon's SYSTEM_TRAY_REQUEST_DOCK (opcode 0).
  bool WaitForDockRequest(std::chrono::milliseconds timeout) {
    const xcb_atom_t opcode = Atom("_NET_SYSTEM_TRAY_OPCODE");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        const bool dock = (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                          message->type == opcode && message->data.data32[1] == 0;
        std::free(event);
        if (dock) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  xcb_window_t Root() const {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_; ++i) xcb_screen_next(&it);
    return it.data->root;
  }

  xcb_atom_t Atom(const std::string& name) const {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
  }

  int screen_ = 0;
  xcb_connection_t* connection_;
  xcb_window_t window_ = XCB_NONE;
};

TEST(X11TrayTest, ItemDocksWhenATrayManagerAppearsLater) {
  FakeTrayManager manager;
  ASSERT_TRUE(manager.Connected()) << "no X server";
  const auto m = testing::BuildModelMenus({"vpn_1&x.example:443"});

  std::thread person([&] {
    struct StopTray {
      ~StopTray() {
        RunOnMainThread([] { die(); });
      }
    } stop;
    // The event loop runs: with no tray at all, the item waits.
    std::atomic<bool> running{false};
    RunOnMainThread([&] { running = true; });
    while (!running) std::this_thread::sleep_for(5ms);

    manager.Start();
    EXPECT_TRUE(manager.WaitForDockRequest(20s)) << "the item never asked the new tray to dock";

    // Qt draws this menu itself: labels keep its form, not dbusmenu's.
    std::atomic<bool> read{false};
    QString label;
    RunOnMainThread([&] {
      label = findMenuItem(m.servers, 120)->text();
      read = true;
    });
    while (!read) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(label, QStringLiteral("vpn_1&&x.example:443"));
  });

  QTimer::singleShot(60000, [] {
    ADD_FAILURE() << "the tray was still running after a minute";
    die();
  });
  runTrayIcon("Qirna VPN Client", "AppIcon", "TrayIcon", static_cast<std::int32_t>(m.main));
  person.join();
}

}  // namespace
}  // namespace qirna::vpntray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  initNSApp();
  return RUN_ALL_TESTS();
}
