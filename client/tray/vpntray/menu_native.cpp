// Menus of the status item: building them from records, the click path with
// its check marks, the main menu on a left click, and the changes the tray
// model makes by tag (relabel, submenu, insert, remove).
#include <exception>
#include <stdexcept>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/traymenu.h"
#include "common/log/log.h"

namespace qirna::vpntray {

std::vector<QMenu*> g_menus;
std::vector<menuitem_t> g_menuitems;
TrayMenu* g_traymenu = nullptr;

namespace {

// The check mark as the click path last set it. Qt toggles a checkable
// action by itself before it reports the trigger; the mark must follow the
// record's rule instead, so the state is kept beside the action.
constexpr char kCheckState[] = "qirnaCheckState";
// The label as the model gave it; the action's text is its escaped form.
constexpr char kLabel[] = "qirnaLabel";

// Where matched clicks go; set before the run loop starts.
click_receiver_t g_clickReceiver = nullptr;

// Whether the status item speaks D-Bus: the panel then shows the menus.
bool g_dbusItem = false;
// Whether labels are written for the panel's dbusmenu or for a QMenu the
// layer shows itself (an X11 tray's menu; a D-Bus item's menu opened by a
// left click, while it is open).
bool g_dbusMenuLabels = false;

// The text that makes `label` read as written where it is shown. A QMenu
// takes "&" as a mnemonic mark and "&&" as a plain "&". Qt hands a D-Bus
// status item's menu to the panel with the first "&" turned into "_" and
// nothing else changed, and dbusmenu takes "__" as a plain "_" and any
// other "_" as an access-key mark: there every "_" is doubled and the first
// "&" too, which Qt then sends as "_&", read as a plain "&".
QString EscapedLabel(const QString& label) {
  QString text = label;
  if (!g_dbusMenuLabels) return text.replace(u'&', QStringLiteral("&&"));
  text.replace(u'_', QStringLiteral("__"));
  if (const qsizetype amp = text.indexOf(u'&'); amp >= 0) text.insert(amp, u'&');
  return text;
}

void SetLabel(QAction* action, const QString& label) {
  action->setProperty(kLabel, label);
  action->setText(EscapedLabel(label));
}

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
  return QString::fromUtf8(text ? text : "");
}

namespace {

// Writes every label in the form for dbusmenu or for a QMenu.
void SetLabelForm(bool dbus) {
  if (g_dbusMenuLabels == dbus) return;
  g_dbusMenuLabels = dbus;
  for (QMenu* menu : g_menus)
    for (QAction* action : menu->actions())
      if (!action->isSeparator())
        action->setText(EscapedLabel(action->property(kLabel).toString()));
}

}  // namespace

void UseDBusMenuLabels() {
  g_dbusItem = true;
  SetLabelForm(true);
}

void ResetMenuTables() {
  for (QMenu* menu : g_menus) menu->deleteLater();
  g_menus.clear();
  g_menuitems.clear();
  if (g_traymenu) g_traymenu->deleteLater();
  g_traymenu = new TrayMenu;
}

void OpenMenuOnLeftClick(QSystemTrayIcon* item, QMenu* menu) {
  QObject::connect(item, &QSystemTrayIcon::activated, item,
                   [menu](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && g_traymenu)
                       g_traymenu->onStatusItemTriggered(menu);
                   });
}

const char* TrayMenu::busyReason() const {
  // A dialog's own event loop still delivers the panel's clicks and its
  // Activate (D-Bus bypasses Qt's modality), and the dialogs run inside a
  // click: such a click would run the application's dispatcher inside
  // itself.
  if (QApplication::activeModalWidget()) return "a dialog is open";
  if (dispatching_) return "another click is handled";
  return nullptr;
}

void TrayMenu::onStatusItemTriggered(QMenu* menu) {
  // A menu opened under a dialog would only offer clicks that are dropped.
  if (const char* busy = busyReason()) {
    log::Debug(std::string("left click on the status item ignored while ") + busy);
    return;
  }
  if (menu->isVisible()) return;
  // Qt draws this menu itself, also for a D-Bus item: its labels take the
  // QMenu form until it closes ("_" would show doubled, "&" mark a key).
  // The panel cannot show its own menu meanwhile: the open menu holds the
  // pointer.
  if (g_dbusItem) {
    SetLabelForm(false);
    connect(
        menu, &QMenu::aboutToHide, this, [] { SetLabelForm(true); }, Qt::SingleShotConnection);
  }
  menu->popup(QCursor::pos());
  if (!menu->isVisible()) SetLabelForm(g_dbusItem);
}

void TrayMenu::onMenuClicked(QAction* sender) {
  // Dropped while busy, and a check mark Qt already toggled is put back.
  if (const char* busy = busyReason()) {
    if (sender->isCheckable()) sender->setChecked(sender->property(kCheckState).toBool());
    log::Debug("click on item " + std::to_string(TagOf(sender)) + " ignored while " + busy);
    return;
  }
  dispatching_ = true;
  struct Dispatched {
    bool& flag;
    ~Dispatched() { flag = false; }
  } dispatched{dispatching_};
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
    if (!record || !g_clickReceiver) return;
    g_clickReceiver(record->itemid, checked);
  } catch (...) {
    HoldFailure(std::current_exception());
  }
}

QAction* TrayMenu::menuItemFromTag(std::int32_t tag, const QString& title) {
  auto* action = new QAction(this);
  action->setData(tag);
  SetLabel(action, title);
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

using qirna::vpntray::g_clickReceiver;
using qirna::vpntray::g_menus;
using qirna::vpntray::g_traymenu;
using qirna::vpntray::MenuAt;
using qirna::vpntray::MenuText;
using qirna::vpntray::SetLabel;
using qirna::vpntray::TagOf;

extern "C" {

void setClickReceiver(click_receiver_t receiver) {
  g_clickReceiver = receiver;
}

std::int32_t newMenuFromItems(std::int32_t count, const menuitem_t* items) {
  return g_traymenu->menuFromItems(items, count);
}

QAction* findMenuItem(std::int32_t menu, std::int32_t tag) {
  for (QAction* action : MenuAt(menu)->actions())
    if (TagOf(action) == tag) return action;
  return nullptr;
}

void setMenuItemText(std::int32_t menu, std::int32_t tag, const char* text) {
  if (QAction* action = findMenuItem(menu, tag)) SetLabel(action, MenuText(text));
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
