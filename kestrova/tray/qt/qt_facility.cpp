// The tray facility on Qt 6: QSystemTrayIcon with a QMenu whose texts and states are worked
// out anew before it shows, desktop notifications over D-Bus (org.freedesktop.Notifications)
// with Qt's own balloon as the fallback, and the loop of a QApplication on the calling thread.
// On macOS: the status item that Qt makes of the tray icon, the system's notices through
// Qt's balloon (no D-Bus), and kestrova: links that arrive as URL-open events.
//
// Threads: every Qt object is made and touched on the GUI thread (the loop's). Calls from
// the setup and worker threads are queued to it with a guard object as their context, so a
// call still queued when the icon is gone is dropped.
#include <QtGlobal>
#if !defined(Q_OS_MACOS)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QLibrary>
#endif

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileOpenEvent>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "kestrova/tray/facility.hpp"
#include "kestrova/tray/qt/display_check.hpp"

namespace kestrova::tray {
namespace {

#if !defined(Q_OS_MACOS)
std::optional<std::string> environment(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}

// The probe's connection to the X server, held until Qt has made its own: a server with no
// other client (a bare X session, a kiosk's) resets when its last client leaves, and refuses
// the connections that come while it does, Qt's among them.
struct HeldX11Connection {
  void* connection = nullptr;
  void (*disconnect)(void*) = nullptr;
};
HeldX11Connection held_x11;  // GUI thread only

void release_x11_probe() {
  if (held_x11.connection != nullptr) held_x11.disconnect(held_x11.connection);
  held_x11 = {};
}

// Opens a connection to the X server that DISPLAY names, as Qt's xcb plugin would open it,
// through the library that plugin uses (no libxcb: no xcb plugin either), and keeps it until
// release_x11_probe.
std::optional<std::string> probe_x11() {
  const std::optional<std::string> display = environment("DISPLAY");
  if (!display || display->empty()) return "DISPLAY is not set";
  QLibrary xcb(QStringLiteral("xcb"), 1);
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  const auto connect = reinterpret_cast<Connect>(xcb.resolve("xcb_connect"));
  const auto has_error = reinterpret_cast<HasError>(xcb.resolve("xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<Disconnect>(xcb.resolve("xcb_disconnect"));
  if (connect == nullptr || has_error == nullptr || disconnect == nullptr) {
    return "the X11 client library libxcb cannot be loaded";
  }
  release_x11_probe();
  void* connection = connect(nullptr, nullptr);  // never null: a failed one has an error
  if (has_error(connection) != 0) {
    disconnect(connection);
    return "the X display \"" + *display + "\" cannot be opened";
  }
  held_x11 = {connection, disconnect};  // the library stays loaded: QLibrary never unloads
  return std::nullopt;
}

// Connects to the Wayland compositor's socket where Qt's wayland plugin would look for it:
// WAYLAND_DISPLAY ("wayland-0" when unset) in XDG_RUNTIME_DIR, or as an absolute path.
std::optional<std::string> probe_wayland() {
  // A connection the compositor handed over: taking it here would leave none for Qt.
  if (!environment("WAYLAND_SOCKET").value_or("").empty()) return std::nullopt;
  std::string path = environment("WAYLAND_DISPLAY").value_or("");
  if (path.empty()) path = "wayland-0";
  if (path.front() != '/') {
    const std::string runtime = environment("XDG_RUNTIME_DIR").value_or("");
    if (runtime.empty()) return "XDG_RUNTIME_DIR is not set, so no Wayland compositor is found";
    path = runtime + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return "the Wayland socket path " + path + " is too long";
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool reached =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  if (!reached) return "no Wayland compositor answers at " + path;
  return std::nullopt;
}

// Whether a StatusNotifierWatcher with a registered host is on the session bus. This is what
// Qt 6.4 asks, once per process, when it first decides between a StatusNotifierItem icon and
// an XEmbed one (QSystemTrayIcon::isSystemTrayAvailable asks it too), so the wait asks it
// itself until an area is there, and a host that comes late is still used.
// The property is read with a plain Properties.Get: an interface object would introspect the
// watcher, and the connection keeps the first description of an interface for good, so a
// watcher asked while it was still starting would never seem to have the property.
bool status_notifier_host_registered() {
  const QString service = QStringLiteral("org.kde.StatusNotifierWatcher");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr ||
      !bus.interface()->isServiceRegistered(service).value()) {
    return false;
  }
  QDBusMessage get = QDBusMessage::createMethodCall(
      service, QStringLiteral("/StatusNotifierWatcher"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << service << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusReply<QDBusVariant> reply = bus.call(get, QDBus::Block, 2000);
  return reply.isValid() && reply.value().variant().toBool();
}

// Looks for an X11 system tray as Qt's XEmbed icon does: an owner of the selection
// _NET_SYSTEM_TRAY_S<screen> on the display, asked over a connection of its own through
// libxcb (loaded at run time, as the display check does). The replies are laid out as the X
// protocol defines them.
class XembedTrayProbe {
 public:
  XembedTrayProbe() : xcb_(QStringLiteral("xcb"), 1) {
    connect_ = reinterpret_cast<Connect>(xcb_.resolve("xcb_connect"));
    has_error_ = reinterpret_cast<HasError>(xcb_.resolve("xcb_connection_has_error"));
    disconnect_ = reinterpret_cast<Disconnect>(xcb_.resolve("xcb_disconnect"));
    intern_atom_ = reinterpret_cast<InternAtom>(xcb_.resolve("xcb_intern_atom"));
    intern_atom_reply_ = reinterpret_cast<InternAtomReply>(xcb_.resolve("xcb_intern_atom_reply"));
    owner_ = reinterpret_cast<GetOwner>(xcb_.resolve("xcb_get_selection_owner"));
    owner_reply_ = reinterpret_cast<GetOwnerReply>(xcb_.resolve("xcb_get_selection_owner_reply"));
    if (connect_ == nullptr || has_error_ == nullptr || disconnect_ == nullptr ||
        intern_atom_ == nullptr || intern_atom_reply_ == nullptr || owner_ == nullptr ||
        owner_reply_ == nullptr) {
      return;
    }
    int screen = 0;
    connection_ = connect_(nullptr, &screen);
    if (has_error_(connection_) != 0) return;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    AtomReply* reply = intern_atom_reply_(
        connection_,
        intern_atom_(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    if (reply != nullptr) selection_ = reply->atom;
    std::free(reply);  // NOLINT(cppcoreguidelines-no-malloc): libxcb's replies are malloc'd
  }
  ~XembedTrayProbe() {
    if (connection_ != nullptr) disconnect_(connection_);
  }
  XembedTrayProbe(const XembedTrayProbe&) = delete;
  XembedTrayProbe& operator=(const XembedTrayProbe&) = delete;

  bool present() {
    if (selection_ == 0 || has_error_(connection_) != 0) return false;
    void* error = nullptr;
    OwnerReply* reply = owner_reply_(connection_, owner_(connection_, selection_), &error);
    const bool owned = reply != nullptr && reply->owner != 0;
    std::free(reply);  // NOLINT(cppcoreguidelines-no-malloc): see above
    std::free(error);  // NOLINT(cppcoreguidelines-no-malloc)
    return owned;
  }

 private:
  struct Cookie {
    unsigned int sequence;
  };
  struct AtomReply {
    std::uint8_t response_type;
    std::uint8_t pad;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint32_t atom;
  };
  struct OwnerReply {
    std::uint8_t response_type;
    std::uint8_t pad;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint32_t owner;
  };
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  using InternAtom = Cookie (*)(void*, std::uint8_t, std::uint16_t, const char*);
  using InternAtomReply = AtomReply* (*)(void*, Cookie, void**);
  using GetOwner = Cookie (*)(void*, std::uint32_t);
  using GetOwnerReply = OwnerReply* (*)(void*, Cookie, void**);

  QLibrary xcb_;
  Connect connect_ = nullptr;
  HasError has_error_ = nullptr;
  Disconnect disconnect_ = nullptr;
  InternAtom intern_atom_ = nullptr;
  InternAtomReply intern_atom_reply_ = nullptr;
  GetOwner owner_ = nullptr;
  GetOwnerReply owner_reply_ = nullptr;
  void* connection_ = nullptr;
  std::uint32_t selection_ = 0;
};

// Hands a notification to the desktop's notification server on the session bus. The icon of
// the installed theme by name, and the launcher entry, so that the server shows the
// application's icon and groups its notices. Returns whether the server took it.
bool desktop_notification(const std::string& message, const std::string& title) {
  // A plain method call: an interface object would ask the service for its description first,
  // and Qt keeps what it learns that way until the process ends.
  const QString name = QStringLiteral("org.freedesktop.Notifications");
  QDBusMessage call = QDBusMessage::createMethodCall(
      name, QStringLiteral("/org/freedesktop/Notifications"), name, QStringLiteral("Notify"));
  const QString app_id = QString::fromUtf8(build::APP_ID);
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), app_id);
  call << QStringLiteral("Kestrova") << 0u << app_id << QString::fromStdString(title)
       << QString::fromStdString(message) << QStringList() << hints << -1;
  const QDBusReply<uint> reply = QDBusConnection::sessionBus().call(call);
  return reply.isValid();
}
#else
// A Mac has no notification server on a bus: its notices are the system's, through Qt's
// balloon.
bool desktop_notification(const std::string& /*message*/, const std::string& /*title*/) {
  return false;
}
#endif

QApplication& application() {
#if !defined(Q_OS_MACOS)
  // Qt ends the process when it cannot reach a display; a start without one fails instead.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    throw std::runtime_error(
        "No desktop is available (neither DISPLAY nor WAYLAND_DISPLAY is set).");
  }
#endif
  static int argc = 1;
  static char name[] = "kestrova";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
#if !defined(Q_OS_MACOS)
    // The same for a display that is named but cannot be reached (no X server at DISPLAY,
    // no compositor socket), checked before Qt tries it. A failure here leaves the
    // application unmade, and the next call checks again. (A Mac's desktop is always there.)
    if (const auto failure =
            unusable_display(environment, "xcb", DisplayProbes{probe_x11, probe_wayland})) {
      release_x11_probe();
      throw std::runtime_error(*failure);
    }
#endif
    QApplication::setQuitOnLastWindowClosed(false);
    // The installed launcher entry, so that the desktop can tell whose windows these are.
    QGuiApplication::setDesktopFileName(QString::fromUtf8(build::APP_ID));
    auto* made = new QApplication(argc, argv);
#if !defined(Q_OS_MACOS)
    release_x11_probe();  // Qt holds its own connection now
#endif
    return made;
  }();
  return *app;
}

QIcon to_icon(const RgbaImage& image) {
  QImage picture(image.bytes().data(), image.width(), image.height(), image.width() * 4,
                 QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(picture.copy()));
}

class QtIcon : public TrayIcon {
 public:
  QtIcon(const std::string& name, const RgbaImage& image, const std::string& tooltip,
         std::vector<MenuEntry> menu)
      : entries_(std::move(menu)) {
    guard_ = std::make_unique<QObject>();
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setObjectName(QString::fromStdString(name));
    tray_->setIcon(to_icon(image));
    tray_->setToolTip(QString::fromStdString(tooltip));
    menu_ = std::make_unique<QMenu>();
    add_entries(*menu_, entries_);
    QObject::connect(menu_.get(), &QMenu::aboutToShow, guard_.get(), [this] { build(); });
    build();
    tray_->setContextMenu(menu_.get());
    QObject::connect(
        tray_.get(), &QSystemTrayIcon::activated, guard_.get(),
        [this](QSystemTrayIcon::ActivationReason reason) {
          if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) {
            return;
          }
          for (const MenuEntry& entry : entries_) {
            if (entry.is_default && entry.action) run_action(entry);
          }
        });
  }
  ~QtIcon() override {
    guard_.reset();  // drops calls still queued
    tray_->setContextMenu(nullptr);
    // The actions go while their menus still exist: a menu removing an action frees the item
    // that it exported for it (StatusNotifierItem), a menu being destroyed does not.
    for (QMenu* sub : menu_->findChildren<QMenu*>()) sub->clear();
    menu_->clear();
  }

  void set_image(const RgbaImage& image) override {
    later([this, image] { tray_->setIcon(to_icon(image)); });
  }
  void set_tooltip(const std::string& text) override {
    later([this, text] { tray_->setToolTip(QString::fromStdString(text)); });
  }
  void rebuild_menu() override {
    later([this] {
      if (!menu_->isVisible()) build();
    });
  }
  void show() override {
    later([this] { tray_->show(); });
  }
  void notify(const std::string& message, const std::string& title) override {
    later([this, message, title] { send_notification(message, title); });
  }
  void stop() override {
    later([] { QApplication::quit(); });
  }

 private:
  template <typename F>
  void later(F&& work) {
    QMetaObject::invokeMethod(guard_.get(), std::forward<F>(work), Qt::QueuedConnection);
  }

  void run_action(const MenuEntry& entry) {
    try {
      entry.action(*this);
    } catch (const std::exception& e) {
      // A failed action leaves the tray running; the user sees what failed.
      send_notification(e.what(), "Kestrova");
    } catch (...) {
    }
  }

  // The menu's shape never changes, so its actions are made once; each build works out every
  // text, enabled and selected state anew. (Making them again would mean new sub-menus, and
  // Qt keeps the exported items of a deleted sub-menu for as long as the process runs.)
  void add_entries(QMenu& menu, const std::vector<MenuEntry>& entries) {
    QActionGroup* group = nullptr;
    for (const MenuEntry& entry : entries) {
      if (!entry.submenu.empty()) {
        QMenu* sub = menu.addMenu(QString());
        items_.push_back({&entry, sub->menuAction()});
        add_entries(*sub, entry.submenu);
        continue;
      }
      QAction* action = menu.addAction(QString());
      if (entry.radio) {
        if (group == nullptr) {
          group = new QActionGroup(&menu);
          group->setExclusive(true);
        }
        action->setCheckable(true);
        group->addAction(action);
      }
      if (entry.is_default) menu.setDefaultAction(action);
      if (entry.action) {
        const MenuEntry* chosen = &entry;
        QObject::connect(
            action, &QAction::triggered, guard_.get(), [this, chosen] { run_action(*chosen); },
            Qt::QueuedConnection);
      }
      items_.push_back({&entry, action});
    }
  }

  void build() {
    for (const auto& [entry, action] : items_) {
      action->setText(QString::fromStdString(entry->text ? entry->text() : std::string()));
      action->setEnabled(!entry->enabled || entry->enabled());
      if (entry->radio) action->setChecked(entry->checked && entry->checked());
    }
  }

  void send_notification(const std::string& message, const std::string& title) {
    if (desktop_notification(message, title)) return;
    tray_->showMessage(QString::fromStdString(title), QString::fromStdString(message));
  }

  std::vector<MenuEntry> entries_;
  std::vector<std::pair<const MenuEntry*, QAction*>> items_;  // every entry and its action
  std::unique_ptr<QObject> guard_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
};

// Whether the desktop has a notification area that Qt would show an icon in, asked without
// letting Qt settle its choice before one is there (status_notifier_host_registered).
class NotificationAreaProbe {
 public:
#if defined(Q_OS_MACOS)
  static bool present() { return QSystemTrayIcon::isSystemTrayAvailable(); }  // the menu bar
#else
  bool present() {
    const QString platform = QGuiApplication::platformName();
    const bool wayland = platform.startsWith(QLatin1String("wayland"));
    if (platform != QLatin1String("xcb") && !wayland) {
      return QSystemTrayIcon::isSystemTrayAvailable();  // macOS and the rest: Qt's own answer
    }
    if (status_notifier_host_registered()) return true;
    if (wayland) return false;  // Qt's XEmbed icon needs X11
    if (!xembed_) xembed_ = std::make_unique<XembedTrayProbe>();
    return xembed_->present();
  }

 private:
  std::unique_ptr<XembedTrayProbe> xembed_;
#endif
};

// Hands the kestrova: links that the system sends the application as URL-open events (the
// Apple Event of a link opened on a Mac) to `open`, on the GUI thread; a failure is shown as
// a notice, as a menu action's. Other open events pass on.
class LinkEvents : public QObject {
 public:
  LinkEvents(std::function<void(const std::string&)> open, TrayIcon& icon)
      : open_(std::move(open)), icon_(icon) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FileOpen) return QObject::eventFilter(watched, event);
    const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
    if (url.scheme().compare(QLatin1String("kestrova"), Qt::CaseInsensitive) != 0) {
      return QObject::eventFilter(watched, event);
    }
    try {
      open_(url.toString(QUrl::FullyEncoded).toStdString());
    } catch (const std::exception& e) {
      icon_.notify(e.what(), "Kestrova");
    } catch (...) {
    }
    return true;
  }

 private:
  std::function<void(const std::string&)> open_;
  TrayIcon& icon_;
};

class QtFacility : public TrayFacility {
 public:
  // Qt has no signal for an X11 tray that appears, and settles on one kind of icon at the
  // first that is made, so the wait looks once a second, and for Ctrl+C every tenth of one.
  bool wait_for_notification_area(std::chrono::milliseconds limit,
                                  const std::function<bool()>& interrupted) override {
    application();
    NotificationAreaProbe probe;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
      if (probe.present()) return true;
      for (int step = 0; step < 10; ++step) {
        if (waited.elapsed() >= limit.count()) return probe.present();
        if (interrupted && interrupted()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 100);
        QThread::msleep(100);
      }
    }
  }

  bool notify_without_icon(const std::string& title, const std::string& message) override {
    application();
    return desktop_notification(message, title);
  }

  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const RgbaImage& image,
                                        const std::string& tooltip,
                                        std::vector<MenuEntry> menu) override {
    application();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      throw std::runtime_error("No notification area (system tray) is available on this desktop.");
    }
    return std::make_unique<QtIcon>(name, image, tooltip, std::move(menu));
  }

  void wake_on(std::intptr_t descriptor) override { wake_ = static_cast<int>(descriptor); }

  void on_link(const std::function<void(const std::string&)>& open) override { link_ = open; }

  void run(TrayIcon& icon, std::function<void(TrayIcon&)> setup,
           std::function<bool()> interrupted) override {
    QApplication& app = application();
    std::unique_ptr<LinkEvents> links;
    if (link_) {
      links = std::make_unique<LinkEvents>(link_, icon);
      app.installEventFilter(links.get());
    }
    std::thread setup_thread;
    QTimer::singleShot(0, &app, [&] {
      setup_thread = std::thread([&] {
        try {
          setup(icon);
        } catch (...) {  // the remaining steps are skipped; the tray stays
        }
      });
    });
    const auto look = [&] {
      if (interrupted && interrupted()) QApplication::quit();
    };
    // The loop sleeps until the wake-up descriptor becomes readable; without one it looks
    // every 200 ms.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, look);
    std::unique_ptr<QSocketNotifier> wake;
    if (wake_ >= 0) {
      wake = std::make_unique<QSocketNotifier>(wake_, QSocketNotifier::Read);
      QObject::connect(wake.get(), &QSocketNotifier::activated, &app, [&] {
        // It stays readable: one notice is enough. (Were it ever readable before the
        // request, the loop would go back to looking at short steps.)
        wake->setEnabled(false);
        if (interrupted && interrupted()) {
          QApplication::quit();
        } else {
          watch.start(200);
        }
      });
    } else {
      watch.start(200);
    }
    QApplication::exec();
    watch.stop();
    wake.reset();
    if (setup_thread.joinable()) setup_thread.join();
    // Qt's raster engine fills large areas (the balloon of a notice) on Qt's global thread
    // pool, whose threads then idle for half a minute, one per processor at most. They end
    // with the loop, so that no thread of Qt's runs unseen into the process's exit (the
    // leak checker of a sanitizer build stops every thread there and reads its thread-local
    // blocks: LLVM 14's misreads those of such a thread and dies).
    QThreadPool::globalInstance()->waitForDone();
  }

 private:
  int wake_ = -1;
  std::function<void(const std::string&)> link_;
};

}  // namespace
}  // namespace kestrova::tray

extern "C" Q_DECL_EXPORT kestrova::tray::TrayFacility* kestrova_create_tray_facility() {
  return new kestrova::tray::QtFacility();
}
