// The stand-alone application starter on a private X server: its window and
// Quit item are inspected from inside its event loop, and the test quits it
// with the Quit item's shortcut.
#include "client/vpnctk/protocols/util.h"

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

QMainWindow* g_window = nullptr;
bool g_quitTriggered = false;
bool g_inspected = false;

// The process name as the system knows it, from the executable's path.
QString ProcessName() {
  return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

void InspectAndQuit() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<QMainWindow*>(w)) g_window = window;
  }
  ASSERT_NE(g_window, nullptr) << "no window";
  const QString name = ProcessName();
  EXPECT_EQ(name, "startapp_test");
  EXPECT_EQ(g_window->windowTitle(), name);
  EXPECT_EQ(g_window->centralWidget()->size(), QSize(200, 200));
  EXPECT_EQ(g_window->frameGeometry().topLeft(), QPoint(20, 20));
  // Titled only: no buttons to close, minimise or maximise.
  EXPECT_TRUE(g_window->windowFlags() & Qt::WindowTitleHint);
  EXPECT_FALSE(g_window->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(QTest::qWaitForWindowActive(g_window, 10000)) << "window not activated";
  // Qt's runtime directory is the one the test's desktop gives and removes,
  // not one Qt made for itself under /tmp, which would outlive the test.
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(runtime.isEmpty()) << "the test runs without a runtime directory";
  EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString(),
            runtime.toStdString());

  // One menu-bar item, whose menu holds the one Quit item.
  const auto items = g_window->menuBar()->actions();
  ASSERT_EQ(items.size(), 1);
  ASSERT_NE(items[0]->menu(), nullptr);
  const auto appItems = items[0]->menu()->actions();
  ASSERT_EQ(appItems.size(), 1);
  QAction* quit = appItems[0];
  EXPECT_EQ(quit->text(), "Quit " + name);
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  QObject::connect(quit, &QAction::triggered, [] { g_quitTriggered = true; });
  g_inspected = true;

  // Quit as a user would: the shortcut, typed into the active window.
  QTest::keyClick(g_window, Qt::Key_Q, Qt::ControlModifier);
}

// StartApp makes the application itself; this runs in its constructor and
// schedules the inspection for when StartApp's event loop runs.
void ScheduleInspection() {
  QTimer::singleShot(0, [] {
    InspectAndQuit();
    if (!g_quitTriggered) {
      ADD_FAILURE() << "the Quit shortcut did not end the application";
      QCoreApplication::exit(0);
    }
  });
}
Q_COREAPP_STARTUP_FUNCTION(ScheduleInspection)

TEST(StartApp, ShowsTitledWindowAndQuitsThroughItsQuitItem) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(StartApp(), 0);
  EXPECT_TRUE(g_inspected);
  EXPECT_TRUE(g_quitTriggered);
  // The application outlives the call.
  EXPECT_NE(QCoreApplication::instance(), nullptr);
}

}  // namespace
