// Records every notification in arrival order and answers with a fresh id.
#include "tests/support/desktop/notifications.h"

namespace qirna::desktop {

uint NotificationService::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                 const QString& summary, const QString& body,
                                 const QStringList& actions, const QVariantMap&,
                                 int expireTimeout) {
  Notification n;
  n.id = replacesId != 0 ? replacesId : nextId_++;
  n.appName = appName.toStdString();
  n.appIcon = appIcon.toStdString();
  n.summary = summary.toStdString();
  n.body = body.toStdString();
  for (const auto& a : actions) n.actions.push_back(a.toStdString());
  n.expireTimeout = expireTimeout;
  // The callback first: whoever waits for the record then also sees what
  // the callback did (the program prints the line before it answers a wait).
  if (state_.onNotification) state_.onNotification(n);
  {
    std::lock_guard lock(state_.mu);
    state_.notifications.push_back(n);
  }
  state_.changed.notify_all();
  return n.id;
}

QString NotificationService::GetServerInformation(QString& vendor, QString& version,
                                                  QString& specVersion) {
  vendor = QStringLiteral("qirna");
  version = QStringLiteral("1.0");
  specVersion = QStringLiteral("1.2");
  return QStringLiteral("qirna-desktop-harness");
}

void NotificationService::CloseNotification(uint id) {
  emit NotificationClosed(id, 3);
}

}  // namespace qirna::desktop
