// Finding the desktop's tray, and waiting for one: the D-Bus panel is asked
// on the session bus, the X11 tray through the owner of its selection, and
// the wait follows both (the watcher's name and its host signal; the
// tray manager's announcement on the root window).
#include "client/tray/vpntray/systray.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QObject>

#include "common/log/log.h"

namespace qirna::vpntray {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// A watcher that does not answer within this is taken as no tray (Qt would
// find none either); its next announcement is checked again.
constexpr int kWatcherQueryTimeoutMs = 2000;

// The D-Bus tray as Qt will judge it when the icon is made: the watcher is on
// the bus and says a host shows its items.
bool DBusTrayReady(const QDBusConnection& bus) {
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcherService).value())
    return false;
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, kWatcherQueryTimeoutMs);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

// The X11 system tray of the application's screen, when the application runs
// on X11.
class X11Tray {
 public:
  X11Tray() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    connection_ = x11->connection();
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0) screen = 0;
    std::free(host);
    selection_ = Atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen));
    manager_ = Atom("MANAGER");
  }

  bool Usable() const { return selection_ != XCB_NONE && manager_ != XCB_NONE; }

  // A tray manager owns the selection.
  bool Present() const {
    if (!Usable()) return false;
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
  }

  // A new tray manager's announcement: a MANAGER message on the root window
  // naming the selection.
  bool Announces(const xcb_generic_event_t* event) const {
    if (!Usable() || (event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
    return message->format == 32 && message->type == manager_ &&
           message->data.data32[1] == selection_;
  }

 private:
  xcb_atom_t Atom(const std::string& name) const {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_atom_t selection_ = XCB_NONE;
  xcb_atom_t manager_ = XCB_NONE;
};

// Lives while the wait lasts; deletes itself once `show` has run.
class TrayWait final : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  explicit TrayWait(std::function<void()> show)
      : bus_(QDBusConnection::sessionBus()), show_(std::move(show)) {}

  // Shows the item when a tray is there; true once it has.
  bool TryShow() {
    if (done_ || !(DBusTrayReady(bus_) || x11_.Present())) return false;
    done_ = true;
    show_();
    return true;
  }

  void Start() {
    log::Info("waiting for a system tray to show the status item");
    if (bus_.isConnected()) {
      auto* names = new QDBusServiceWatcher(kWatcherService, bus_,
                                            QDBusServiceWatcher::WatchForRegistration, this);
      connect(names, &QDBusServiceWatcher::serviceRegistered, this, &TrayWait::check);
      // A panel may take the watcher's name before its host is up.
      bus_.connect(QString(), kWatcherPath, kWatcherService,
                   QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(check()));
    }
    if (x11_.Usable()) qGuiApp->installNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    // Checked later, outside Qt's dispatch of the X event.
    if (type == "xcb_generic_event_t" &&
        x11_.Announces(static_cast<const xcb_generic_event_t*>(message)))
      QMetaObject::invokeMethod(this, &TrayWait::check, Qt::QueuedConnection);
    return false;
  }

 private slots:
  void check() {
    if (!TryShow()) return;
    qGuiApp->removeNativeEventFilter(this);
    bus_.disconnect(QString(), kWatcherPath, kWatcherService,
                    QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(check()));
    log::Info("system tray found: status item shown");
    deleteLater();
  }

 private:
  QDBusConnection bus_;
  X11Tray x11_;
  std::function<void()> show_;
  bool done_ = false;
};

}  // namespace

void ShowWhenTrayExists(std::function<void()> show) {
  auto wait = std::make_unique<TrayWait>(std::move(show));
  if (wait->TryShow()) return;
  wait->Start();
  wait.release();  // deletes itself once the item is shown
}

}  // namespace qirna::vpntray

#include "systray_native.moc"
