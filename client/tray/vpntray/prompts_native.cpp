// The two modal prompts that complete a profile: an alert with a message,
// an informative text, an accessory view and two buttons, the first of which
// confirms ("Save", "Decrypt") and the second cancels (also Escape).
#include <functional>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/tray/vpntray/accessory_views.h"
#include "client/tray/vpntray/native.h"

namespace qirna::vpntray {
namespace {

// Texts handed back live until the next prompt on this thread.
thread_local std::string t_username;
thread_local std::string t_password;

struct AlertTexts {
  const char* message;
  const char* informative;
  const char* firstButton;
};

// Runs the alert modally and, when the first button confirmed it, calls
// `confirmed` while the accessory view's fields still exist.
void RunAlert(const AlertTexts& texts, AccessoryViewController& controller,
              const std::function<void()>& confirmed) {
  QDialog alert;
  alert.setObjectName(QStringLiteral("alert"));
  alert.setWindowTitle(QGuiApplication::applicationDisplayName());

  auto* icon = new QLabel;
  icon->setPixmap(QApplication::windowIcon().pixmap(64, 64));
  icon->setAlignment(Qt::AlignTop);

  auto* message = new QLabel(QString::fromUtf8(texts.message));
  message->setObjectName(QStringLiteral("messageText"));
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  auto* informative = new QLabel(QString::fromUtf8(texts.informative));
  informative->setObjectName(QStringLiteral("informativeText"));
  informative->setWordWrap(true);

  auto* buttons = new QDialogButtonBox;
  QPushButton* first =
      buttons->addButton(QString::fromUtf8(texts.firstButton), QDialogButtonBox::AcceptRole);
  first->setDefault(true);
  QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setShortcut(QKeySequence(Qt::Key_Escape));
  QObject::connect(buttons, &QDialogButtonBox::accepted, &alert, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &alert, &QDialog::reject);

  auto* column = new QVBoxLayout;
  column->addWidget(message);
  column->addWidget(informative);
  column->addSpacing(8);
  column->addWidget(controller.view());  // the alert adopts the view
  column->addSpacing(8);
  column->addWidget(buttons);
  auto* row = new QHBoxLayout(&alert);
  row->addWidget(icon);
  row->addLayout(column, 1);

  // Modal from the first show: exec() would make it so, but a dialog already
  // shown by show() never joins Qt's modal stack, and the tray menu would
  // stay clickable under the prompt.
  alert.setWindowModality(Qt::ApplicationModal);
  // A tray application has no window of its own in front: bring the alert
  // there, so that typing reaches it.
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) {
    alert.show();
    alert.raise();
    alert.activateWindow();
  }
  if (QWidget* firstField = controller.viewWithTag(1)) firstField->setFocus();
  if (alert.exec() == QDialog::Accepted) confirmed();
}

const char* Keep(std::string& storage, const QPointer<QLineEdit>& field) {
  storage = field ? field->text().toUtf8().toStdString() : std::string();
  return storage.c_str();
}

}  // namespace
}  // namespace qirna::vpntray

extern "C" {

void promptForCredentials(credentials_t* credentials) {
  using namespace qirna::vpntray;
  // The username passed in is not shown: the field starts empty.
  LoginAccessoryViewController controller;
  RunAlert({"Enter your username and password.",
            "Your credentials will be used to connect to VPN servers.", "Save"},
           controller, [&] {
             credentials->username = Keep(t_username, controller.usernameField);
             credentials->password = Keep(t_password, controller.passwordField);
           });
}

void promptForPassword(credentials_t* credentials) {
  using namespace qirna::vpntray;
  IdentityAccessoryViewController controller;
  RunAlert({"Enter the identity password.",
            "The PKCS12 client identity is encrypted with a password.", "Decrypt"},
           controller, [&] { credentials->password = Keep(t_password, controller.passwordField); });
}

}  // extern "C"
