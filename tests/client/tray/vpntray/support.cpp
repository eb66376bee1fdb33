// The test's click receiver, the model's menu records and event-loop helpers.
#include "tests/client/tray/vpntray/support.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstring>

namespace qirna::vpntray::testing {
namespace {

// g_mu guards g_clicks, and g_clicked is signalled after every append so that WaitForClicks can
// check the count again.
std::mutex g_mu;
std::condition_variable g_clicked;
std::vector<Click> g_clicks;

// Record labels live for the life of the process, as the model's copies do.
const char* Keep(const std::string& text) {
  return ::strdup(text.c_str());
}

menuitem_t Item(std::int32_t id, const std::string& label, std::int32_t submenu = -1,
                bool hasCheckbox = false, bool isDisabled = false) {
  // The last field stays false for an ordinary record; only Separator sets it, with id 0 and an
  // empty label.
  return menuitem_t{id, Keep(label), submenu, hasCheckbox, isDisabled, false};
}

menuitem_t Separator() {
  return menuitem_t{0, Keep(""), -1, false, false, true};
}

// Installed as the layer's click receiver. The click is appended under the lock and waiters are
// woken after the lock is released. OnClick runs last and outside the lock, so a hook that ends
// the event loop (Quit in the status test) runs only after the click is already visible through
// Clicks().
void RecordClick(std::int64_t itemid, bool checked) {
  {
    std::lock_guard lock(g_mu);
    g_clicks.push_back(Click{itemid, checked, std::this_thread::get_id()});
  }
  g_clicked.notify_all();
  if (OnClick) OnClick(itemid, checked);
}

}  // namespace

std::function<void(std::int64_t, bool)> OnClick;

void ReceiveClicks() {
  setClickReceiver(RecordClick);
}

// Returns a copy made under the lock, so a driver thread can read it while the main thread is
// still recording clicks.
std::vector<Click> Clicks() {
  std::lock_guard lock(g_mu);
  return g_clicks;
}

void ClearClicks() {
  std::lock_guard lock(g_mu);
  g_clicks.clear();
}

bool WaitForClicks(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mu);
  // The predicate is checked before the first wait, so a count already reached (or a count of 0)
  // returns true at once. A false result means the timeout passed with fewer clicks recorded.
  return g_clicked.wait_for(lock, timeout, [&] { return g_clicks.size() >= count; });
}

std::int32_t BuildServerMenu(const std::vector<std::string>& servers) {
  std::vector<menuitem_t> records;
  for (std::size_t i = 0; i < servers.size(); ++i)
    records.push_back(Item(static_cast<std::int32_t>(120 + i), servers[i]));
  // An empty list passes a null pointer with a count of 0 instead of the data pointer of an empty
  // vector.
  return newMenuFromItems(static_cast<std::int32_t>(records.size()),
                          records.empty() ? nullptr : records.data());
}

ModelMenus BuildModelMenus(const std::vector<std::string>& servers) {
  ModelMenus m{};
  // The server and advanced menus are built before the main one because its "Connect To..." and
  // "Advanced" records carry their handles as submenus.
  m.servers = BuildServerMenu(servers);
  const menuitem_t advanced[] = {
      Item(106, "Measure ping latency", -1, true, true),
      Item(107, "Run on startup", -1, true, true),
      Separator(),
      Item(110, "Open Log File..."),
      Separator(),
      Item(108, "Import Configuration Profile..."),
  };
  // The count passed must match the array; a record added to the array needs this number raised,
  // and the same holds for the 9 below.
  m.advanced = newMenuFromItems(6, advanced);
  const menuitem_t main[] = {
      Item(100, "Qirna VPN Client 1.0.1", -1, false, true),
      Separator(),
      Item(101, "Connect"),
      Item(102, "Connect To...", m.servers, false, true),
      Separator(),
      Item(103, "Check for update..."),
      Item(105, "Advanced", m.advanced),
      Separator(),
      Item(109, "Quit"),
  };
  m.main = newMenuFromItems(9, main);
  return m;
}

std::string ScreenshotDir() {
  const std::string dir = std::string(QIRNA_TEST_BINARY_DIR) + "/screenshots";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

}  // namespace qirna::vpntray::testing
