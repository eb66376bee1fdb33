// User notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus): the title is the
// summary, the text the body, nothing else. Sent without waiting for an
// answer, so no bus or no service costs nothing and reports nothing. A
// program may install another sender in its place (tests record instead).
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "client/tray/vpntray/native.h"
#include "client/vpnctk/vpnctk.h"

namespace {

void SendToDesktop(const char* title, const char* text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  const auto product = qirna::vpnctk::ProductName;
  QDBusMessage notify = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  notify << QString::fromUtf8(product.data(), static_cast<qsizetype>(product.size()))  // app_name
         << 0u                                     // replaces_id
         << QString()                              // app_icon
         << QString::fromUtf8(title ? title : "")  // summary
         << QString::fromUtf8(text ? text : "")    // body
         << QStringList()                          // actions
         << QVariantMap()                          // hints
         << -1;                                    // expire_timeout: the service's default
  bus.send(notify);
}

// Main thread only, like the calls that use it.
notification_sender_t g_sender = SendToDesktop;

}  // namespace

extern "C" {

void createNotification(const char* title, const char* text) {
  g_sender(title, text);
}

void setNotificationSender(notification_sender_t sender) {
  g_sender = sender ? sender : SendToDesktop;
}

}  // extern "C"
