// The stand-alone application starter on Qt Widgets, and the network-service
// monitor that does nothing.
#include "client/vpnctk/protocols/util.h"

#include <cerrno>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QString>
#include <QWidget>

extern "C" std::int32_t StartApp(void) {
  // The application, and everything made below, lives until the process
  // ends: nothing here is ever deleted.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) {
    static int argc = 1;
    static char* argv[] = {program_invocation_name, nullptr};
    app = new QApplication(argc, argv);
  }
  const QString name = QString::fromLocal8Bit(program_invocation_short_name);

  // Titled only: no close, minimise or maximise buttons, and a fixed size.
  auto* window =
      new QMainWindow(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);

  // The menu bar's one item opens the application menu. Desktops here show
  // no application name of their own in the menu bar, so the item carries it.
  auto* menuBar = new QMenuBar(window);
  auto* appMenu = new QMenu(name, menuBar);
  QAction* quit = appMenu->addAction(QStringLiteral("Quit ") + name);
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  QObject::connect(quit, &QAction::triggered, app, &QCoreApplication::quit);
  menuBar->addMenu(appMenu);
  window->setMenuBar(menuBar);

  // The content area is 200 by 200; the menu bar comes on top of it.
  auto* content = new QWidget(window);
  content->setFixedSize(200, 200);
  window->setCentralWidget(content);
  window->setWindowTitle(name);
  window->move(20, 20);
  window->show();
  window->raise();
  window->activateWindow();

  app->exec();
  return 0;
}

extern "C" void MonitorNetworkServiceId(void) {}
