// The StatusNotifierWatcher a desktop's panel provides: status items register
// with it, and its properties tell Qt that a host shows them. Qt reads those
// properties through introspection, which the export below answers.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>

#include "tests/support/desktop/state.h"

class QDBusServiceWatcher;

namespace qirna::desktop {

class StatusNotifierWatcher final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ RegisteredStatusNotifierItems)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
  Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)

 public:
  StatusNotifierWatcher(QDBusConnection connection, HarnessState& state);

  QStringList RegisteredStatusNotifierItems() const;
  bool IsStatusNotifierHostRegistered() const;
  int ProtocolVersion() const { return 0; }

 public slots:
  void RegisterStatusNotifierItem(const QString& serviceOrPath);
  void RegisterStatusNotifierHost(const QString& service);

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private slots:
  void onServiceGone(const QString& service);
  void onMenuSignal();

 private:
  QDBusConnection connection_;
  HarnessState& state_;
  QDBusServiceWatcher* owners_;
};

}  // namespace qirna::desktop
