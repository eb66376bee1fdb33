// What the tray's native tests share: the menu records the tray model
// builds (as data), a click receiver that records what the layer reports,
// and the directory for screenshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/tray/vpntray/native.h"

namespace qirna::vpntray::testing {

// One click the layer reported.
struct Click {
  std::int64_t id;
  bool checked;
  std::thread::id thread;
  friend bool operator==(const Click& a, const Click& b) {
    return a.id == b.id && a.checked == b.checked;
  }
  friend void PrintTo(const Click& c, std::ostream* out) {
    *out << "{" << c.id << ", " << (c.checked ? "checked" : "unchecked") << "}";
  }
};

// Makes the test's receiver the layer's click receiver: from then on every
// click reported is appended to Clicks(), then OnClick runs, if set (on the
// main thread, inside the menu action).
void ReceiveClicks();
// Every click reported so far.
std::vector<Click> Clicks();
void ClearClicks();
extern std::function<void(std::int64_t id, bool checked)> OnClick;
// Blocks (off the main thread) until `count` clicks were reported.
bool WaitForClicks(std::size_t count, std::chrono::milliseconds timeout);

// The three menus of the tray model, built in its order.
struct ModelMenus {
  std::int32_t servers;
  std::int32_t advanced;
  std::int32_t main;
};
ModelMenus BuildModelMenus(const std::vector<std::string>& servers);
// The server menu: one record per name, ids 120, 121, ...
std::int32_t BuildServerMenu(const std::vector<std::string>& servers);

// The directory under the build tree where tests leave screenshots.
std::string ScreenshotDir();

}  // namespace qirna::vpntray::testing
