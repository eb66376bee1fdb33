// Menus of the status item: building them from records, the click path with
// its check marks, and the changes the tray model makes by tag (relabel,
// submenu, insert, remove).
#include <exception>
#include <stdexcept>

#include <QAction>
#include <QMenu>

#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/traymenu.h"

namespace qirna::vpntray {

std::vector<QMenu*> g_menus;
std::vector<menuitem_t> g_menuitems;
TrayMenu* g_traymenu = nullptr;

namespace {

// The check mark as the click path last set it. Qt toggles a checkable
// action by itself before it reports the trigger; the mark must follow the
// record's rule instead, so the state is kept beside the action.
constexpr char kCheckState[] = "qirnaCheckState";

QMenu* MenuAt(std::int32_t handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= g_menus.size())
    throw std::out_of_range("no menu with handle " + std::to_string(handle));
  return g_menus[static_cast<std::size_t>(handle)];
}

// getItemId: the first record with the action's tag.
const menuitem_t* RecordFor(const QAction* action) {
  const std::int32_t tag = TagOf(action);
  for (const auto& record : g_menuitems)
    if (record.itemid == tag) return &record;
  return nullptr;
}

}  // namespace

std::int32_t TagOf(const QAction* action) {
  return action->data().toInt();
}

QString MenuText(const char* text) {
  QString s = QString::fromUtf8(text ? text : "");
  s.replace(u'&', QStringLiteral("&&"));
  return s;
}

void ResetMenuTables() {
  for (QMenu* menu : g_menus) menu->deleteLater();
  g_menus.clear();
  g_menuitems.clear();
  if (g_traymenu) g_traymenu->deleteLater();
  g_traymenu = new TrayMenu;
}

void TrayMenu::onMenuClicked(QAction* sender) {
  try {
    bool state = sender->property(kCheckState).toBool();
    const menuitem_t* record = RecordFor(sender);
    bool checked = false;
    if (record && record->hasCheckbox) {
      state = !state;
      checked = state;
      sender->setCheckable(true);
    }
    sender->setProperty(kCheckState, state);
    if (sender->isCheckable()) sender->setChecked(state);
    if (!record) return;
    eventCallback(record->itemid, checked);
  } catch (...) {
    HoldFailure(std::current_exception());
  }
}

QAction* TrayMenu::menuItemFromTag(std::int32_t tag, const QString& title) {
  auto* action = new QAction(title, this);
  action->setData(tag);
  connect(action, &QAction::triggered, this, [this, action] { onMenuClicked(action); });
  return action;
}

std::int32_t TrayMenu::menuFromItems(const menuitem_t* items, std::int32_t count) {
  auto* menu = new QMenu;
  for (std::int32_t i = 0; i < count; ++i) {
    const menuitem_t& record = items[i];
    if (record.isSeparator) {
      menu->addSeparator();
    } else {
      QAction* action = menuItemFromTag(record.itemid, MenuText(record.label));
      if (record.isDisabled) action->setEnabled(false);
      if (record.submenu != -1) action->setMenu(MenuAt(record.submenu));
      menu->addAction(action);
    }
    g_menuitems.push_back(record);
  }
  g_menus.push_back(menu);
  return static_cast<std::int32_t>(g_menus.size() - 1);
}

}  // namespace qirna::vpntray

using qirna::vpntray::g_menus;
using qirna::vpntray::g_traymenu;
using qirna::vpntray::MenuAt;
using qirna::vpntray::MenuText;
using qirna::vpntray::TagOf;

extern "C" {

std::int32_t newMenuFromItems(std::int32_t count, const menuitem_t* items) {
  return g_traymenu->menuFromItems(items, count);
}

QAction* findMenuItem(std::int32_t menu, std::int32_t tag) {
  for (QAction* action : MenuAt(menu)->actions())
    if (TagOf(action) == tag) return action;
  return nullptr;
}

void setMenuItemText(std::int32_t menu, std::int32_t tag, const char* text) {
  if (QAction* action = findMenuItem(menu, tag)) action->setText(MenuText(text));
}

void updateServerList(std::int32_t menu, std::int32_t submenu, std::int32_t tag) {
  if (QAction* action = findMenuItem(menu, tag)) action->setMenu(MenuAt(submenu));
}

void removeMenuItem(std::int32_t menu, std::int32_t tag) {
  if (QAction* action = findMenuItem(menu, tag)) {
    MenuAt(menu)->removeAction(action);
    // Later: the removal may come from this item's own click.
    action->deleteLater();
  }
}

void insertUpdateString(std::int32_t menu, std::int32_t beforeTag, std::int32_t tag,
                        const char* text) {
  QAction* before = findMenuItem(menu, beforeTag);
  if (!before) return;
  MenuAt(menu)->insertAction(before, g_traymenu->menuItemFromTag(tag, MenuText(text)));
}

}  // extern "C"
