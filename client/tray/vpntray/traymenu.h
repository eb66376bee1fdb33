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
class QSystemTrayIcon;

namespace qirna::vpntray {

class TrayMenu final : public QObject {
 public:
  TrayMenu() = default;
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  // The click path: record lookup by tag, check mark, the click receiver
  // (eventCallback in the client). A
  // click while a dialog is open or another click is being handled reports
  // nothing.
  void onMenuClicked(QAction* sender);
  // A new enabled item with the tag and title (the label as it should read)
  // whose clicks come here. No record is added for it.
  QAction* menuItemFromTag(std::int32_t tag, const QString& title);
  // Builds and registers a menu; returns its handle.
  std::int32_t menuFromItems(const menuitem_t* items, std::int32_t count);
  // A left click on the status item: opens `menu` at the pointer, as a
  // right click does, unless it is open already or a click would be
  // dropped now (a dialog is open, another click is handled).
  void onStatusItemTriggered(QMenu* menu);

 private:
  // Why a click is dropped now; null when it is not.
  const char* busyReason() const;

  bool dispatching_ = false;
};

// Menus by handle: only appended; each lives until the process ends.
extern std::vector<QMenu*> g_menus;
// A copy of every record given to menu building, separators included, in
// build order; never trimmed. Several records may share an id.
extern std::vector<menuitem_t> g_menuitems;
extern TrayMenu* g_traymenu;

// Starts empty tables and a new TrayMenu, releasing the earlier ones.
void ResetMenuTables();

// A left click on the status item (Qt's Trigger: a press on the X11 tray's
// icon, a D-Bus panel's Activate) opens `menu`, the main menu, at the
// pointer through the TrayMenu of the moment. Qt opens the menu only for a
// right click (or the panel shows it over dbusmenu); a status item that
// holds a menu opens it on any click.
void OpenMenuOnLeftClick(QSystemTrayIcon* item, QMenu* menu);

// The item's tag (0 for items made without one, as separators).
std::int32_t TagOf(const QAction* action);
// A label or title passed in: UTF-8.
QString MenuText(const char* text);
// From now on the menus are shown through the panel's dbusmenu: labels are
// escaped for it instead of for a QMenu, those already set included, except
// while a left click's menu, which Qt draws, is open. In both forms "&" and
// "_" read as plain characters.
void UseDBusMenuLabels();

}  // namespace qirna::vpntray
