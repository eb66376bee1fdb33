// The floor for the client's start-up and idle-memory figures: the least a
// Qt program does to show a status item with a menu.
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QMenu menu;
  menu.addAction("Connect");
  menu.addSeparator();
  menu.addAction("Quit", &app, &QApplication::quit);
  QPixmap pixmap(22, 22);
  pixmap.fill(Qt::black);
  QSystemTrayIcon icon{QIcon(pixmap)};
  icon.setContextMenu(&menu);
  icon.setToolTip("minimal tray");
  icon.show();
  return app.exec();
}
