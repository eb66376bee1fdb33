// Status-item registration: the item names either its bus name (its object
// then sits at /StatusNotifierItem) or its object path (under the caller's
// own bus name). An item leaves the list when its bus name goes away.
#include "tests/support/desktop/watcher.h"

#include <algorithm>

#include <QDBusMessage>
#include <QDBusServiceWatcher>

namespace qirna::desktop {
namespace {

// Service and path are joined with no separator. For example, ":1.42" and "/StatusNotifierItem"
// give ":1.42/StatusNotifierItem", the text the watcher's property and signals carry.
QString ItemText(const StatusItem& item) {
  return QString::fromStdString(item.service + item.path);
}

}  // namespace

// The service watcher starts with no names and reports only unregistration.
// RegisterStatusNotifierItem adds each item's bus name to it.
StatusNotifierWatcher::StatusNotifierWatcher(QDBusConnection connection, HarnessState& state)
    : connection_(connection),
      state_(state),
      owners_(new QDBusServiceWatcher(QString(), connection,
                                      QDBusServiceWatcher::WatchForUnregistration, this)) {
  connect(owners_, &QDBusServiceWatcher::serviceUnregistered, this,
          &StatusNotifierWatcher::onServiceGone);
}

// A snapshot taken under the lock, in registration order.
QStringList StatusNotifierWatcher::RegisteredStatusNotifierItems() const {
  QStringList out;
  std::lock_guard lock(state_.mu);
  for (const auto& item : state_.items) out << ItemText(item);
  return out;
}

// Every read counts, including property reads, and HostQueries reports the total.
bool StatusNotifierWatcher::IsStatusNotifierHostRegistered() const {
  std::lock_guard lock(state_.mu);
  ++state_.hostQueries;
  return state_.hostRegistered;
}

// A path is paired with message().service(), the caller's name, which only a D-Bus call provides.
// For example, "/Item" from ":1.7" gives {":1.7", "/Item"}, while "org.x.Tray" gives
// {"org.x.Tray", "/StatusNotifierItem"}.
void StatusNotifierWatcher::RegisterStatusNotifierItem(const QString& serviceOrPath) {
  StatusItem item;
  if (serviceOrPath.startsWith(u'/')) {
    item.service = message().service().toStdString();
    item.path = serviceOrPath.toStdString();
  } else {
    item.service = serviceOrPath.toStdString();
    item.path = "/StatusNotifierItem";
  }
  bool added = false;
  {
    std::lock_guard lock(state_.mu);
    // A repeated registration leaves the list unchanged and skips onItemRegistered, but the signal
    // below is still emitted.
    if (std::find(state_.items.begin(), state_.items.end(), item) == state_.items.end()) {
      state_.items.push_back(item);
      added = true;
    }
  }
  const QString service = QString::fromStdString(item.service);
  // Watching the name is what later removes the item in onServiceGone.
  owners_->addWatchedService(service);
  // Any object path of the item's owner: the menu's path is the item's
  // business ("Menu" property).
  for (const char* name : {"LayoutUpdated", "ItemsPropertiesUpdated"}) {
    // The empty path matches a menu exported at any path of that name.
    connection_.connect(service, QString(), QStringLiteral("com.canonical.dbusmenu"),
                        QString::fromLatin1(name), this, SLOT(onMenuSignal()));
  }
  emit StatusNotifierItemRegistered(ItemText(item));
  // Runs after the lock is released, so the callback may read the shared state again.
  if (added && state_.onItemRegistered) state_.onItemRegistered(item);
  // Wakes threads waiting in the harness, such as WaitForItem.
  state_.changed.notify_all();
}

void StatusNotifierWatcher::RegisterStatusNotifierHost(const QString&) {
  emit StatusNotifierHostRegistered();
}

// All items of the vanished name go at once, and the name is no longer watched. A new registration
// starts watching it again.
void StatusNotifierWatcher::onServiceGone(const QString& service) {
  std::vector<StatusItem> gone;
  {
    std::lock_guard lock(state_.mu);
    // stable_partition keeps the survivors in registration order at the front. For example, [A:x,
    // B:y, A:z] with A gone leaves [B:y] and gone holds [A:x, A:z].
    auto it = std::stable_partition(state_.items.begin(), state_.items.end(), [&](const auto& i) {
      return QString::fromStdString(i.service) != service;
    });
    gone.assign(it, state_.items.end());
    state_.items.erase(it, state_.items.end());
  }
  owners_->removeWatchedService(service);
  state_.changed.notify_all();
  // Signals and callbacks come after the lock is released, one per removed item.
  for (const auto& item : gone) {
    emit StatusNotifierItemUnregistered(ItemText(item));
    if (state_.onItemGone) state_.onItemGone(item);
  }
}

// The sender is matched against the registered bus names. When several items share it, the last
// one wins, and with no match nothing is reported.
void StatusNotifierWatcher::onMenuSignal() {
  if (!state_.onMenuChanged) return;
  const std::string sender = message().service().toStdString();
  std::optional<StatusItem> item;
  {
    std::lock_guard lock(state_.mu);
    for (const auto& i : state_.items)
      if (i.service == sender) item = i;
  }
  if (item) state_.onMenuChanged(*item);
}

}  // namespace qirna::desktop
