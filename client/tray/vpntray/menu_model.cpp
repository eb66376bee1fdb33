// The tray menu model: building the server, Advanced and main menus from
// records, and the changes the application makes to them later (the
// Connect/Disconnect label, the server list, the update item).
#include "client/tray/vpntray/menu_model.h"

#include <deque>
#include <string>

#include "client/tray/vpntray/trayapp.h"
#include "client/vpnctk/vpnctk.h"

namespace qirna::vpntray {
namespace {

// Labels handed to the native record table, which keeps them by reference
// for the life of the process. A deque never moves what it already holds.
std::deque<std::string>& LabelStore() {
  static auto* labels = new std::deque<std::string>;  // never freed, on purpose
  return *labels;
}

menuitem_t Separator() {
  return newMenuItem(0, "", -1, false, false, true);
}

std::int32_t Handle(std::int64_t handle) {
  return static_cast<std::int32_t>(handle);
}

std::int32_t Tag(std::int64_t id) {
  return static_cast<std::int32_t>(id);
}

}  // namespace

std::string LogFilePath() {
  return "/var/log/" + std::string(vpnctk::ProductName) + ".log";
}

menuitem_t newMenuItem(std::int32_t id, std::string_view label, std::int32_t submenu,
                       bool hasCheckbox, bool isDisabled, bool isSeparator) {
  const std::string& kept = LabelStore().emplace_back(label);
  return menuitem_t{id, kept.c_str(), submenu, hasCheckbox, isDisabled, isSeparator};
}

std::int64_t newMenuFromItems(const std::vector<menuitem_t>& items) {
  return ::newMenuFromItems(static_cast<std::int32_t>(items.size()),
                            items.empty() ? nullptr : items.data());
}

std::int64_t newServerMenu(const std::vector<std::string>& servers) {
  std::vector<menuitem_t> items;
  items.reserve(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i)
    items.push_back(newMenuItem(Tag(ItemServerBase + static_cast<std::int64_t>(i)), servers[i], -1,
                                false, false, false));
  return newMenuFromItems(items);
}

std::int64_t TrayApp::newTrayMenu() {
  const std::int64_t servers = newServerMenu(Servers);

  const std::int64_t advanced = newMenuFromItems({
      newMenuItem(Tag(ItemMeasurePing), LabelMeasurePing, -1, true, true, false),
      newMenuItem(Tag(ItemRunOnStartup), LabelRunOnStartup, -1, true, true, false),
      Separator(),
      newMenuItem(Tag(ItemOpenLog), LabelOpenLog, -1, false, false, false),
      Separator(),
      newMenuItem(Tag(ItemImportProfile), LabelImportProfile, -1, false, false, false),
  });

  const std::string title =
      std::string(vpnctk::ProductName) + " " + std::string(vpnctk::ProductVersion);
  menu = newMenuFromItems({
      newMenuItem(Tag(ItemTitle), title, -1, false, true, false),
      Separator(),
      newMenuItem(Tag(ItemConnect), LabelConnect, -1, false, false, false),
      newMenuItem(Tag(ItemConnectTo), LabelConnectTo, Handle(servers), false, true, false),
      Separator(),
      newMenuItem(Tag(ItemCheckUpdate), LabelCheckUpdate, -1, false, false, false),
      newMenuItem(Tag(ItemAdvanced), LabelAdvanced, Handle(advanced), false, false, false),
      Separator(),
      newMenuItem(Tag(ItemQuit), LabelQuit, -1, false, false, false),
  });

  // Changes asked for before the menu existed. A relabel from another thread
  // is queued behind this and lands later anyway; one made on the main thread
  // before the menu existed had nothing to act on, so its state is applied
  // here.
  if (connected.load()) setMenuItemText(Handle(menu), Tag(ItemConnect), LabelDisconnect.data());
  if (!updateString.empty())
    insertUpdateString(Handle(menu), Tag(ItemAdvanced), Tag(ItemUpdate), updateString.c_str());
  return menu;
}

void TrayApp::SetConnected(bool value) {
  connected.store(value);
  // Native work runs on the main thread, queued in call order behind the
  // caller's earlier notifications. `menu` is written on the main thread
  // only, so it is read there. A main-menu handle is never 0: the server and
  // Advanced menus are registered before it.
  handoff_.Hand([this, value] {
    if (menu == 0) return;  // newTrayMenu applies `connected` when it builds
    setMenuItemText(Handle(menu), Tag(ItemConnect),
                    (value ? LabelDisconnect : LabelConnect).data());
  });
}

void TrayApp::SetServerList(std::vector<std::string> servers) {
  Servers = std::move(servers);
  if (menu == 0) return;  // newTrayMenu builds the server menu from Servers
  const std::int64_t serverMenu = newServerMenu(Servers);
  updateServerList(Handle(menu), Handle(serverMenu), Tag(ItemConnectTo));
}

void TrayApp::SetUpdateString(std::string text) {
  if (menu != 0) {
    if (!updateString.empty()) removeMenuItem(Handle(menu), Tag(ItemUpdate));
    if (!text.empty())
      insertUpdateString(Handle(menu), Tag(ItemAdvanced), Tag(ItemUpdate), text.c_str());
  }
  updateString = std::move(text);
}

void TrayApp::Cleanup() {}

}  // namespace qirna::vpntray
