// The application object, the status item and the event loop: set-up, the
// tray icon with the main menu, running until quit, and the quit request.
#include <string>

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "client/tray/vpntray/display.h"
#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/systray.h"
#include "client/tray/vpntray/traymenu.h"

namespace qirna::vpntray {
namespace {

// Held for the life of the process, as the application object is.
QSystemTrayIcon* g_statusItem = nullptr;

// Images are resources of the program, found by name ("AppIcon").
QIcon NamedImage(const char* name) {
  return QIcon(QStringLiteral(":/images/%1.png").arg(QString::fromUtf8(name ? name : "")));
}

void CreateStatusItem(const QString& title, const QIcon& image, QMenu* menu) {
  g_statusItem = new QSystemTrayIcon;
  g_statusItem->setContextMenu(menu);
  OpenMenuOnLeftClick(g_statusItem, menu);
  // Only an icon that speaks to a D-Bus panel gives its menu a platform
  // menu: the panel then shows the labels through dbusmenu.
  if (menu->platformMenu()) UseDBusMenuLabels();
  g_statusItem->setIcon(image);
  g_statusItem->setToolTip(title);
  g_statusItem->show();
}

}  // namespace
}  // namespace qirna::vpntray

extern "C" {

void initNSApp(void) {
  using namespace qirna::vpntray;
  BindMainThread();
  OpenDisplay();
  // A tray application has no window it could close last; closing a dialog
  // must not end it. (There is nothing to activate before a window shows:
  // each dialog activates itself.)
  QApplication::setQuitOnLastWindowClosed(false);
  ResetMenuTables();
}

void runTrayIcon(const char* title, const char* appImage, const char* trayImage,
                 std::int32_t menu) {
  using namespace qirna::vpntray;
  QApplication::setWindowIcon(NamedImage(appImage));
  QIcon image = NamedImage(trayImage);
  // Drawn in the panel's own colours, as a template image is.
  image.setIsMask(true);
  // The menu as it is when the item is made: whatever changed meanwhile has
  // changed the menu itself.
  ShowWhenTrayExists([tip = QString::fromUtf8(title ? title : ""), image, main = g_menus.at(menu)] {
    CreateStatusItem(tip, image, main);
  });
  SetRunLoopRunning(true);
  QApplication::exec();
  SetRunLoopRunning(false);
  RethrowHeldFailure();
}

void die(void) {
  QCoreApplication::quit();
}

}  // extern "C"
