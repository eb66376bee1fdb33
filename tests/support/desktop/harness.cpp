// The harness's thread, its bus connection and the calls a test makes: the
// watcher and notification objects answer on the harness thread, while the
// caller's blocking calls (layout, click) travel on the same connection from
// the caller's thread.
#include "tests/support/desktop/harness.h"

#include <atomic>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QThread>

#include "tests/support/desktop/notifications.h"
#include "tests/support/desktop/state.h"
#include "tests/support/desktop/watcher.h"

namespace qirna::desktop {

namespace {

// Wait limit for the blocking Get and GetLayout calls, in milliseconds.
constexpr int kCallTimeoutMs = 10000;

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
// GetLayout and Event go to the menu interface, while Get and Activate use the item interface.
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

// One (ia{sv}av) layout node.
void ReadNode(const QDBusArgument& arg, MenuEntry& node) {
  // The id and property map are read first, then the array of children, each a variant wrapping
  // another (ia{sv}av) node that is read by recursion. When absent, enabled and visible default to
  // true, and only toggle-state 1 counts as checked.
  QVariantMap props;
  arg.beginStructure();
  arg >> node.id >> props;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    MenuEntry entry;
    ReadNode(qvariant_cast<QDBusArgument>(child.variant()), entry);
    node.children.push_back(std::move(entry));
  }
  arg.endArray();
  arg.endStructure();

  node.label = props.value(QStringLiteral("label")).toString().toStdString();
  node.separator = props.value(QStringLiteral("type")).toString() == QStringLiteral("separator");
  node.enabled = props.value(QStringLiteral("enabled"), true).toBool();
  node.visible = props.value(QStringLiteral("visible"), true).toBool();
  node.checkable =
      props.value(QStringLiteral("toggle-type")).toString() == QStringLiteral("checkmark");
  node.checked = props.value(QStringLiteral("toggle-state"), 0).toInt() == 1;
}

// Each level is indented by depth * 4 spaces. A separator prints "----" and its children are
// skipped. Other entries print the raw label: id 3 "_Quit", disabled, at depth 1 gives "    [3]
// _Quit (disabled)".
void AppendEntries(std::string& out, const MenuEntry& node, int depth) {
  for (const auto& e : node.children) {
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
    if (e.separator) {
      out += "----\n";
      continue;
    }
    out += "[" + std::to_string(e.id) + "] " + e.label;
    std::vector<std::string> flags;
    if (!e.enabled) flags.push_back("disabled");
    if (!e.visible) flags.push_back("hidden");
    if (e.checkable) flags.push_back(e.checked ? "checked" : "unchecked");
    if (!flags.empty()) {
      out += " (";
      for (std::size_t i = 0; i < flags.size(); ++i) out += (i ? ", " : "") + flags[i];
      out += ")";
    }
    out += "\n";
    AppendEntries(out, e, depth + 1);
  }
}

// Gives each harness's connection its own name, so harnesses in one process do not share a named
// connection.
std::atomic<int> g_instances{0};

const auto kExportAll = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                        QDBusConnection::ExportAllProperties;

Result<void> Own(QDBusConnection& bus, const QString& name) {
  const auto reply =
      bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
  // DontQueueService fails at once while another owner holds the name, instead of waiting in line.
  // Any answer but ServiceRegistered is turned into a Fail.
  if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered)
    return Fail("cannot own " + name.toStdString() + " on the session bus");
  return {};
}

}  // namespace

// An underscore shows the character after it and is itself dropped, so "_File" gives "File",
// "a__b" gives "a_b" and "x_" gives "x".
std::string ShownLabel(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 == label.size()) break;  // a lone last "_" is not shown
      ++i;
    }
    out += label[i];
  }
  return out;
}

std::vector<std::string> ShownLabels(const MenuEntry& menu) {
  std::vector<std::string> labels;
  // Only the top level is listed, and a separator shows as "-".
  for (const auto& e : menu.children) labels.push_back(e.separator ? "-" : ShownLabel(e.label));
  return labels;
}

// Depth-first: an entry's own children are searched before its next sibling. A separator never
// matches, but its children are still searched. A match on either the raw or the shown label
// counts.
const MenuEntry* MenuEntry::Find(std::string_view wanted) const {
  for (const auto& e : children) {
    if (!e.separator && (e.label == wanted || ShownLabel(e.label) == wanted)) return &e;
    if (const MenuEntry* found = e.Find(wanted)) return found;
  }
  return nullptr;
}

// Unlike Find, this may return a separator, and the root itself is never matched.
const MenuEntry* MenuEntry::FindId(std::int32_t wanted) const {
  for (const auto& e : children) {
    if (e.id == wanted) return &e;
    if (const MenuEntry* found = e.FindId(wanted)) return found;
  }
  return nullptr;
}

std::string FormatMenu(const MenuEntry& root) {
  std::string out;
  AppendEntries(out, root, 0);
  return out;
}

// `state` is shared by the harness-thread D-Bus objects and the caller's threads and is guarded by
// state.mu. `home` is the parent of every exported object, so deleting it deletes them all.
struct DesktopHarness::Impl {
  HarnessState state;
  QThread thread;
  QString connectionName;
  QObject* home = nullptr;                   // lives on `thread`; owns the D-Bus objects
  StatusNotifierWatcher* watcher = nullptr;  // while the watcher is up (harness thread)

  // Looks up by name the connection that Start opened on the harness thread.
  QDBusConnection Bus() const { return QDBusConnection(connectionName); }

  // An item given by the caller wins. Otherwise the last one registered is copied out under the
  // lock.
  Result<StatusItem> Pick(std::optional<StatusItem> item) const {
    if (item) return *item;
    std::lock_guard lock(state.mu);
    if (state.items.empty()) return Fail("no status item is registered");
    return state.items.back();
  }

  // A property of the item's StatusNotifierItem interface.
  Result<QVariant> Property(const StatusItem& item, const QString& name) const {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromStdString(item.service), QString::fromStdString(item.path),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // Properties.Get answers with a variant, which is unwrapped at the end.
    get << kItemInterface << name;
    const QDBusMessage reply = Bus().call(get, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
      return Fail("Get " + name.toStdString() + ": " + reply.errorMessage().toStdString());
    return qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant();
  }

  // The item's "Menu" property; Qt's items keep their menu at /MenuBar.
  QString MenuPath(const StatusItem& item) const {
    // Falls back to /MenuBar both when Get fails and when the path is empty.
    if (auto v = Property(item, QStringLiteral("Menu"))) {
      const QString path = qvariant_cast<QDBusObjectPath>(*v).path();
      if (!path.isEmpty()) return path;
    }
    return QStringLiteral("/MenuBar");
  }

  Result<MenuEntry> Layout(const StatusItem& item) const {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromStdString(item.service), MenuPath(item),
                                       kMenuInterface, QStringLiteral("GetLayout"));
    // Parent id 0 with depth -1 asks for the whole tree, and an empty name list asks for all
    // properties. The reply is (revision, layout), so the layout is argument 1.
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = Bus().call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
      return Fail("GetLayout: " + reply.errorMessage().toStdString());
    MenuEntry root;
    ReadNode(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), root);
    return root;
  }

  Result<void> SendClick(const StatusItem& item, std::int32_t id) const {
    QDBusMessage event =
        QDBusMessage::createMethodCall(QString::fromStdString(item.service), MenuPath(item),
                                       kMenuInterface, QStringLiteral("Event"));
    // Event's arguments: the id, the event name, data as a variant holding an empty string, and a
    // timestamp in seconds.
    event << id << QStringLiteral("clicked")
          << QVariant::fromValue(QDBusVariant(QVariant(QString())))
          << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
    // No reply awaited: the action may run a modal dialog before it returns.
    if (!Bus().send(event)) return Fail("Event: the message could not be sent");
    return {};
  }
};

DesktopHarness::DesktopHarness() : impl_(std::make_unique<Impl>()) {}

DesktopHarness::~DesktopHarness() {
  if (impl_->home) {
    const QString name = impl_->connectionName;
    QObject* home = impl_->home;
    // Runs on the harness thread and blocks until done, so the objects are deleted and the
    // connection closed on the thread that made them, while it is still running.
    QMetaObject::invokeMethod(
        home,
        [home, name] {
          QDBusConnection bus(name);
          bus.unregisterService(kWatcherService);  // refused when not ours
          bus.unregisterService(kNotificationsService);
          bus.unregisterObject(kWatcherPath);
          bus.unregisterObject(kNotificationsPath);
          // Deleting home also deletes the notification service and any watcher parented to it.
          delete home;
          QDBusConnection::disconnectFromBus(name);
        },
        Qt::BlockingQueuedConnection);
  }
  // The thread is stopped only after the teardown above, which needs its event loop.
  impl_->thread.quit();
  impl_->thread.wait();
}

Result<void> DesktopHarness::Start(StartOptions options) {
  if (!QCoreApplication::instance()) return Fail("the desktop harness needs a QCoreApplication");
  if (impl_->home) return Fail("the desktop harness is already started");
  // The post-increment gives the first harness the suffix 0.
  impl_->connectionName = QStringLiteral("qirna-desktop-harness-%1").arg(g_instances++);
  impl_->thread.setObjectName(QStringLiteral("desktop-harness"));
  // The thread must run before the blocking calls below, which wait for its event loop.
  impl_->thread.start();
  impl_->home = new QObject;
  impl_->home->moveToThread(&impl_->thread);
  {
    std::lock_guard lock(impl_->state.mu);
    // Set before the services exist, so the first query already sees the chosen value.
    impl_->state.hostRegistered = options.host;
  }

  Result<void> result;
  Impl* impl = impl_.get();
  QMetaObject::invokeMethod(
      impl->home,
      [impl, &result] {
        // Connecting inside the lambda ties the connection to the harness thread.
        QDBusConnection bus =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, impl->connectionName);
        if (!bus.isConnected()) {
          result = Fail("no session bus: " + bus.lastError().message().toStdString());
          return;
        }
        auto* notifications = new NotificationService(impl->state);
        notifications->setParent(impl->home);
        if (!bus.registerObject(kNotificationsPath, notifications, kExportAll)) {
          result = Fail("cannot export the notification service");
          return;
        }
        result = Own(bus, kNotificationsService);
      },
      Qt::BlockingQueuedConnection);
  // The watcher starts only when asked for and once the notification service is owned.
  if (!result || !options.watcher) return result;
  return StartWatcher();
}

Result<void> DesktopHarness::StartWatcher() {
  if (!impl_->home) return Fail("the desktop harness is not started");
  Result<void> result;
  Impl* impl = impl_.get();
  QMetaObject::invokeMethod(
      impl->home,
      [impl, &result] {
        // impl->watcher is only read or written on the harness thread, so this check needs no
        // lock.
        if (impl->watcher) {
          result = Fail("the watcher is already up");
          return;
        }
        QDBusConnection bus = impl->Bus();
        impl->watcher = new StatusNotifierWatcher(bus, impl->state);
        impl->watcher->setParent(impl->home);
        if (!bus.registerObject(kWatcherPath, impl->watcher, kExportAll)) {
          result = Fail("cannot export the watcher");
          return;
        }
        result = Own(bus, kWatcherService);
      },
      Qt::BlockingQueuedConnection);
  return result;
}

Result<void> DesktopHarness::StopWatcher() {
  if (!impl_->home) return Fail("the desktop harness is not started");
  Result<void> result;
  Impl* impl = impl_.get();
  QMetaObject::invokeMethod(
      impl->home,
      [impl, &result] {
        if (!impl->watcher) {
          result = Fail("the watcher is not up");
          return;
        }
        QDBusConnection bus = impl->Bus();
        // The name and object are released before the watcher is deleted.
        bus.unregisterService(kWatcherService);
        bus.unregisterObject(kWatcherPath);
        delete impl->watcher;
        impl->watcher = nullptr;
      },
      Qt::BlockingQueuedConnection);
  // Items are cleared only if the watcher was really up, but waiters are woken in either case so
  // they check again.
  if (result) {
    // A panel that comes back knows none of the items of the one that went.
    std::lock_guard lock(impl_->state.mu);
    impl_->state.items.clear();
  }
  impl_->state.changed.notify_all();
  return result;
}

void DesktopHarness::SetHostRegistered(bool registered) {
  {
    std::lock_guard lock(impl_->state.mu);
    impl_->state.hostRegistered = registered;
  }
  // State is updated first. The signal is sent only for a new registration and only while a
  // watcher is up.
  if (!registered || !impl_->home) return;
  Impl* impl = impl_.get();
  QMetaObject::invokeMethod(
      impl->home,
      [impl] {
        if (impl->watcher) emit impl->watcher->StatusNotifierHostRegistered();
      },
      Qt::BlockingQueuedConnection);
}

std::size_t DesktopHarness::HostQueries() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.hostQueries;
}

std::vector<StatusItem> DesktopHarness::Items() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.items;
}

std::optional<StatusItem> DesktopHarness::WaitForItem(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->state.mu);
  // Returns at once if an item is already registered, and gives the latest one.
  if (!impl_->state.changed.wait_for(lock, timeout, [&] { return !impl_->state.items.empty(); }))
    return std::nullopt;
  return impl_->state.items.back();
}

Result<MenuEntry> DesktopHarness::Menu(std::optional<StatusItem> item) {
  auto picked = impl_->Pick(std::move(item));
  if (!picked) return Fail(picked.error());
  return impl_->Layout(*picked);
}

Result<void> DesktopHarness::Click(std::string_view label, std::optional<StatusItem> item) {
  auto picked = impl_->Pick(std::move(item));
  if (!picked) return Fail(picked.error());
  // Each click fetches a fresh layout, so the id comes from the menu as it is now.
  auto root = impl_->Layout(*picked);
  if (!root) return Fail(root.error());
  const MenuEntry* entry = root->Find(label);
  if (!entry) return Fail("no menu item labelled \"" + std::string(label) + "\"");
  return impl_->SendClick(*picked, entry->id);
}

Result<void> DesktopHarness::ClickId(std::int32_t id, std::optional<StatusItem> item) {
  auto picked = impl_->Pick(std::move(item));
  if (!picked) return Fail(picked.error());
  // Sends the id as given, without checking it against any layout.
  return impl_->SendClick(*picked, id);
}

Result<void> DesktopHarness::Activate(std::int32_t x, std::int32_t y,
                                      std::optional<StatusItem> item) {
  auto picked = impl_->Pick(std::move(item));
  if (!picked) return Fail(picked.error());
  QDBusMessage activate = QDBusMessage::createMethodCall(
      QString::fromStdString(picked->service), QString::fromStdString(picked->path), kItemInterface,
      QStringLiteral("Activate"));
  activate << x << y;
  // Like a click, this is sent without waiting for a reply.
  if (!impl_->Bus().send(activate)) return Fail("Activate: the message could not be sent");
  return {};
}

Result<std::string> DesktopHarness::ItemProperty(std::string_view name,
                                                 std::optional<StatusItem> item) {
  auto picked = impl_->Pick(std::move(item));
  if (!picked) return Fail(picked.error());
  auto value =
      impl_->Property(*picked, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  if (!value) return Fail(value.error());
  // Non-string values come back as whatever QVariant::toString makes of them.
  return value->toString().toStdString();
}

std::vector<Notification> DesktopHarness::Notifications() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.notifications;
}

bool DesktopHarness::WaitForNotifications(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->state.mu);
  // Counts every notification recorded so far, not only the new ones.
  return impl_->state.changed.wait_for(lock, timeout,
                                       [&] { return impl_->state.notifications.size() >= count; });
}

void DesktopHarness::OnNotification(std::function<void(const Notification&)> callback) {
  // Replaces any callback set before.
  impl_->state.onNotification = std::move(callback);
}

void DesktopHarness::OnItemRegistered(std::function<void(const StatusItem&)> callback) {
  impl_->state.onItemRegistered = std::move(callback);
}

void DesktopHarness::OnItemGone(std::function<void(const StatusItem&)> callback) {
  impl_->state.onItemGone = std::move(callback);
}

void DesktopHarness::OnMenuChanged(std::function<void(const StatusItem&)> callback) {
  impl_->state.onMenuChanged = std::move(callback);
}

}  // namespace qirna::desktop
