// The desktop's notification service (org.freedesktop.Notifications): it
// shows nothing and records every Notify call.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "tests/support/desktop/state.h"

namespace qirna::desktop {

// The slots below are the methods callers reach on the org.freedesktop.Notifications interface,
// and the signals are its signals. Only Notify touches the shared state.
class NotificationService final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit NotificationService(HarnessState& state) : state_(state) {}

 public slots:
  // The hints are ignored. A nonzero replacesId is recorded and returned as it came, while zero
  // takes the next id from nextId_.
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expireTimeout);
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }
  // QtDBus answers with the return value first, then the three reference arguments.
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
  // Emits NotificationClosed with reason 3 and leaves the recorded notifications as they are.
  void CloseNotification(uint id);

 signals:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& actionKey);

 private:
  HarnessState& state_;
  // Starts at 1, so a fresh id is never 0, the value Notify treats as "replace nothing".
  uint nextId_ = 1;
};

}  // namespace qirna::desktop
