// The desktop harness: plays the desktop on a private session bus for the
// tray's tests and for the run command. It owns the StatusNotifierWatcher
// (so that Qt shows its status item over D-Bus) and the notification
// service (recording every Notify), reads a status item's menu through
// com.canonical.dbusmenu and clicks its items.
//
// Its D-Bus objects live on a thread of their own with their own bus
// connection, so a test may block in any of these calls while the tray under
// test runs its event loop on the main thread of the same process. A
// QCoreApplication (or QApplication) must exist before Start().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace qirna::desktop {

// One Notify call as the notification service received it.
struct Notification {
  std::uint32_t id = 0;
  std::string appName;
  std::string summary;  // the title
  std::string body;     // the text
  std::string appIcon;
  std::vector<std::string> actions;
  std::int32_t expireTimeout = 0;
};

// A status item registered with the watcher: its bus name and object path.
struct StatusItem {
  std::string service;
  std::string path;
  friend bool operator==(const StatusItem&, const StatusItem&) = default;
};

// One entry of a dbusmenu layout. The id is the exporter's own item id,
// which Event() takes; it is not the application's tag.
struct MenuEntry {
  std::int32_t id = 0;
  std::string label;  // dbusmenu form: a mnemonic is marked with "_"
  bool separator = false;
  bool enabled = true;
  bool visible = true;
  bool checkable = false;  // "toggle-type" is "checkmark"
  bool checked = false;    // "toggle-state" is 1
  std::vector<MenuEntry> children;

  // Depth-first search for the first entry with this label (the root
  // itself, which has no label, is never found).
  const MenuEntry* Find(std::string_view label) const;
  const MenuEntry* FindId(std::int32_t id) const;
};

// A dbusmenu label as the panel shows it: "__" is a plain "_", any other
// "_" only marks the access key ("_Save" reads "Save").
std::string ShownLabel(std::string_view label);

// The labels of a menu's entries as the panel shows them, "-" for a
// separator.
std::vector<std::string> ShownLabels(const MenuEntry& menu);

// The layout as readable text, one entry a line, children indented by four
// spaces: "[4] Connect To... (disabled)", "----" for a separator.
std::string FormatMenu(const MenuEntry& root);

class DesktopHarness final {
 public:
  DesktopHarness();
  ~DesktopHarness();
  DesktopHarness(const DesktopHarness&) = delete;
  DesktopHarness& operator=(const DesktopHarness&) = delete;

  struct StartOptions {
    // Owns the watcher from the start; without it the desktop has no tray
    // until StartWatcher.
    bool watcher = true;
    // What the watcher says of a host that shows the items.
    bool host = true;
  };

  // Connects to the session bus and owns org.freedesktop.Notifications and
  // (unless told otherwise) org.kde.StatusNotifierWatcher. Fails when there
  // is no bus or a name is taken.
  Result<void> Start() { return Start(StartOptions{}); }
  Result<void> Start(StartOptions options);

  // The watcher comes up (exported and its name owned) or goes away, as
  // when a panel starts or ends. Items registered with a watcher that went
  // away are forgotten: they must register with the next one.
  Result<void> StartWatcher();
  Result<void> StopWatcher();
  // Whether the watcher says a host shows the items; saying yes later
  // also announces it (StatusNotifierHostRegistered).
  void SetHostRegistered(bool registered);
  // How often the watcher was asked whether a host is registered.
  std::size_t HostQueries() const;

  // Items registered and still on the bus, oldest first.
  std::vector<StatusItem> Items() const;
  // The newest registered item, waiting up to `timeout` for one.
  std::optional<StatusItem> WaitForItem(std::chrono::milliseconds timeout);

  // The whole menu of an item (the newest when none is given).
  Result<MenuEntry> Menu(std::optional<StatusItem> item = std::nullopt);
  // Sends Event(id, "clicked", ...) for the first entry with the label, or
  // for an exporter id. Does not wait for the item's action to finish: an
  // action may hold a modal dialog open.
  Result<void> Click(std::string_view label, std::optional<StatusItem> item = std::nullopt);
  Result<void> ClickId(std::int32_t id, std::optional<StatusItem> item = std::nullopt);

  // Sends the item's Activate(x, y), as a panel does for a left click at
  // that point of the screen. Does not wait for the item's answer.
  Result<void> Activate(std::int32_t x, std::int32_t y,
                        std::optional<StatusItem> item = std::nullopt);
  // A property of the item's org.kde.StatusNotifierItem interface as text
  // ("Title", "Id"; a bool reads "true" or "false").
  Result<std::string> ItemProperty(std::string_view name,
                                   std::optional<StatusItem> item = std::nullopt);

  std::vector<Notification> Notifications() const;
  // True once at least `count` notifications were recorded.
  bool WaitForNotifications(std::size_t count, std::chrono::milliseconds timeout);

  // Called on the harness's thread for every notification, item
  // registration, item leaving the bus and menu layout change. Set before
  // Start().
  void OnNotification(std::function<void(const Notification&)> callback);
  void OnItemRegistered(std::function<void(const StatusItem&)> callback);
  void OnItemGone(std::function<void(const StatusItem&)> callback);
  void OnMenuChanged(std::function<void(const StatusItem&)> callback);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qirna::desktop
