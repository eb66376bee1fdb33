// Opening the display, and an exit from inside the run loop.
#include "client/tray/vpntray/display.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>

#include "client/vpnctk/vpnctk.h"
#include "common/base/input_text.h"
#include "common/log/log.h"

namespace qirna::vpntray {
namespace {

QtMessageHandler g_previousHandler = nullptr;

// "DISPLAY \":0\"", "WAYLAND_DISPLAY not set"; a value quoted at most
// kMaxQuotedInput bytes long.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::string(name) + " not set";
  return std::string(name) + " \"" + CutInput(value) + "\"";
}

std::string DisplayVariables() {
  std::string text = Variable("DISPLAY") + ", " + Variable("WAYLAND_DISPLAY");
  if (std::getenv("QT_QPA_PLATFORM")) text += ", " + Variable("QT_QPA_PLATFORM");
  return text;
}

// Installed while the application object is made: Qt's fatal message there
// means that no platform could open a display, and Qt would abort after it.
void WhileOpening(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    log::Error("could not open a display: ", DisplayVariables());
    std::fflush(nullptr);
    ::_exit(1);
  }
  if (g_previousHandler) g_previousHandler(type, context, message);
}

std::atomic<void (*)()> g_displayLost{nullptr};
std::atomic<bool> g_running{false};

void OnExit() {
  if (!g_running.exchange(false)) return;
  if (auto* handler = g_displayLost.load()) handler();
}

}  // namespace

void OpenDisplay() {
  if (QCoreApplication::instance()) return;
  g_previousHandler = qInstallMessageHandler(WhileOpening);
  // QApplication keeps references to both for its whole life.
  static int argc = 1;
  static char* argv[] = {program_invocation_name, nullptr};
  new QApplication(argc, argv);  // lives as long as the process
  qInstallMessageHandler(g_previousHandler);
  const auto product = vpnctk::ProductName;
  // The application name, from which the display name follows, and the
  // status item's Title and Id on a D-Bus panel (Qt takes those from the
  // application name, not the display name).
  QCoreApplication::setApplicationName(
      QString::fromUtf8(product.data(), static_cast<qsizetype>(product.size())));
}

void SetDisplayLostHandler(void (*handler)()) {
  g_displayLost.store(handler);
}

void SetRunLoopRunning(bool running) {
  static const bool registered = std::atexit(OnExit) == 0;
  (void)registered;
  g_running.store(running);
}

}  // namespace qirna::vpntray
