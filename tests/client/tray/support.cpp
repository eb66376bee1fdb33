// Event-loop, click and dialog helpers of the tray application's tests.
#include "tests/client/tray/support.h"

#include <stdlib.h>

#include <stdexcept>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/traymenu.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::vpntray::testing {
namespace {

// Dynamic property set on a dialog once it has been handed to an action, so that the same dialog
// is never answered twice.
constexpr char kAnswered[] = "qirnaTestAnswered";

// The handle is used directly as the index into g_menus.
QMenu* MenuAt(std::int64_t handle) {
  return g_menus.at(static_cast<std::size_t>(handle));
}

QPushButton* Button(QWidget* dialog, const QString& text) {
  for (auto* button : dialog->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

}  // namespace

// The directory is made on the first call and kept for the whole process; each call points
// XDG_CONFIG_HOME at it again, overwriting any earlier value.
const std::string& UsePrivateConfigDir() {
  static const qirna::testing::ScratchDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
  return dir.Path();
}

// Capturing `body` by reference relies on Run not returning until the loop has ended, which is
// after the queued call has run.
void RunWith(TrayApp& app, const std::function<void()>& body) {
  initNSApp();  // the application object must exist to queue into its loop
  // A zero-delay single shot is delivered only once Run has entered the event loop, so the body
  // sees a running application; die() then ends that loop.
  QTimer::singleShot(0, qApp, [&body] {
    body();
    die();
  });
  (void)app.Run();
}

QAction* Item(std::int64_t menu, std::int64_t tag) {
  // The 64-bit handle and tag are narrowed to the 32 bits findMenuItem takes.
  return findMenuItem(static_cast<std::int32_t>(menu), static_cast<std::int32_t>(tag));
}

void Click(std::int64_t menu, std::int64_t tag) {
  QAction* action = Item(menu, tag);
  // Throwing here, inside the event loop, carries the failure out through Run.
  if (!action) throw std::runtime_error("no item " + std::to_string(tag));
  g_traymenu->onMenuClicked(action);
}

void ClickIn(std::int64_t menu, std::int64_t parentTag, std::int64_t tag) {
  QAction* parent = Item(menu, parentTag);
  if (!parent || !parent->menu())
    throw std::runtime_error("no submenu " + std::to_string(parentTag));
  // Only the submenu's direct items are searched, in order, so the first match wins.
  for (QAction* action : parent->menu()->actions()) {
    if (TagOf(action) == tag) {
      g_traymenu->onMenuClicked(action);
      return;
    }
  }
  throw std::runtime_error("no item " + std::to_string(tag));
}

std::vector<std::string> Labels(std::int64_t menu) {
  std::vector<std::string> labels;
  for (QAction* a : MenuAt(menu)->actions())
    labels.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return labels;
}

std::vector<std::int64_t> Tags(std::int64_t menu) {
  std::vector<std::int64_t> tags;
  for (QAction* a : MenuAt(menu)->actions()) tags.push_back(TagOf(a));
  return tags;
}

ModalWatcher::ModalWatcher(std::function<void(QWidget*)> act)
    : act_(std::move(act)), timer_(new QTimer) {
  QObject::connect(timer_, &QTimer::timeout, [this] {
    // Dialogs are made anew for every use and may reuse an address: the mark
    // is on the object itself.
    auto fresh = [](QWidget* w) {
      // A candidate must be a visible QDialog that has not been marked yet.
      return w && w->isVisible() && qobject_cast<QDialog*>(w) && !w->property(kAnswered).toBool();
    };
    QWidget* modal = QApplication::activeModalWidget();
    // A prompt shown while the application was inactive is made visible
    // before it runs modally, and then does not count as the modal widget.
    if (!fresh(modal)) {
      modal = nullptr;
      // When several top-level widgets qualify, the last one in topLevelWidgets() order is taken.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (fresh(w)) modal = w;
    }
    if (!modal) return;
    // Marked before act_ runs, so a timeout delivered while act_ is still working on the dialog
    // cannot pick it again.
    modal->setProperty(kAnswered, true);
    act_(modal);
  });
  // Polls every 5 ms on the thread that built the watcher.
  timer_->start(5);
}

ModalWatcher::~ModalWatcher() {
  // The timer has no parent, so the watcher owns it; deleting it ends the polling.
  delete timer_;
}

OpenPanelAnswer::OpenPanelAnswer(std::optional<std::string> path)
    : watcher_([this, path](QWidget* modal) {
        auto* panel = qobject_cast<QFileDialog*>(modal);
        if (!panel) return;
        ++shown_;
        if (!path) {
          // A missing path cancels the panel; shown_ still counts it.
          panel->reject();
          return;
        }
        panel->selectFile(QString::fromStdString(*path));
        // QDialog's accept() is public, and the virtual call through it reaches the file dialog's
        // override, which applies the panel's own checks.
        static_cast<QDialog*>(panel)->accept();  // the panel's own accept() runs
      }) {}

PromptScript::PromptScript(std::vector<PromptAnswer> answers)
    : answers_(std::move(answers)), watcher_([this](QWidget* modal) { Answer(modal); }) {}

void PromptScript::Answer(QWidget* alert) {
  auto* message = alert->findChild<QLabel*>(QStringLiteral("messageText"));
  seen_.push_back(message ? message->text().toStdString() : "?");
  PromptAnswer answer = Cancel();
  // The n-th prompt takes the n-th answer: with two answers, a third prompt finds seen_ at size 3,
  // beyond 2, and keeps Cancel().
  if (seen_.size() <= answers_.size()) answer = answers_[seen_.size() - 1];
  if (!answer.confirm) {
    if (auto* cancel = Button(alert, QStringLiteral("Cancel"))) cancel->click();
    return;
  }
  auto fill = [&](const char* name, const std::optional<std::string>& text) {
    // A missing text leaves the field as it is, so a Decrypt answer never touches a username
    // field.
    if (!text) return;
    if (auto* field = alert->findChild<QLineEdit*>(QString::fromLatin1(name)))
      field->setText(QString::fromStdString(*text));
  };
  fill("usernameField", answer.username);
  fill("passwordField", answer.password);
  // "Save" is tried before "Decrypt"; if neither button exists, the alert is left open.
  QPushButton* first = Button(alert, QStringLiteral("Save"));
  if (!first) first = Button(alert, QStringLiteral("Decrypt"));
  if (first) first->click();
}

}  // namespace qirna::vpntray::testing
