// The native menu tables and TrayMenu, the target of every menu item: menus
// are addressed by their index in g_menus, clicks are matched to records in
// g_menuitems by the item's tag. Main thread only; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include <QObject>
#include <QString>

#include "client/tray/vpntray/native.h"

class QAction;
class QMenu;

namespace qirna::vpntray {

class TrayMenu final : public QObject {
 public:
  TrayMenu() = default;
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // The click path: record lookup by tag, check mark, eventCallback.
  void onMenuClicked(QAction* sender);
  // A new enabled item with the tag and title whose clicks come here. No
  // record is added for it.
  QAction* menuItemFromTag(std::int32_t tag, const QString& title);
  // Builds and registers a menu; returns its handle.
  std::int32_t menuFromItems(const menuitem_t* items, std::int32_t count);
};

// Menus by handle: only appended; each lives until the process ends.
extern std::vector<QMenu*> g_menus;
// A copy of every record given to menu building, separators included, in
// build order; never trimmed. Several records may share an id.
extern std::vector<menuitem_t> g_menuitems;
extern TrayMenu* g_traymenu;

// Starts empty tables and a new TrayMenu, releasing the earlier ones.
void ResetMenuTables();

// The item's tag (0 for items made without one, as separators).
std::int32_t TagOf(const QAction* action);
// A label or title as a menu shows it: UTF-8, and "&" stays a plain
// character rather than marking a keyboard mnemonic.
QString MenuText(const char* text);

}  // namespace qirna::vpntray
