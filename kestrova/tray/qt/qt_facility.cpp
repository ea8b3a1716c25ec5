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
#include <QDBusInterface>
#include <QDBusReply>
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
#include <QTimer>
#include <QUrl>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "kestrova/tray/facility.hpp"
#include "kestrova/tray/qt/display_check.hpp"

namespace kestrova::tray {
namespace {

// How long a start waits for a notification area to appear (a session just starting).
constexpr int kTrayHostWaitMs = 10000;

#if !defined(Q_OS_MACOS)
std::optional<std::string> environment(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}

// Opens and closes a connection to the X server that DISPLAY names, as Qt's xcb plugin
// would open it, through the library that plugin uses (no libxcb: no xcb plugin either).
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
  void* connection = connect(nullptr, nullptr);  // never null: a failed one has an error
  const bool failed = has_error(connection) != 0;
  disconnect(connection);
  if (failed) return "the X display \"" + *display + "\" cannot be opened";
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
      throw std::runtime_error(*failure);
    }
#endif
    QApplication::setQuitOnLastWindowClosed(false);
    // The installed launcher entry, so that the desktop can tell whose windows these are.
    QGuiApplication::setDesktopFileName(QString::fromUtf8(build::APP_ID));
    return new QApplication(argc, argv);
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
#if !defined(Q_OS_MACOS)
    QDBusInterface service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", QDBusConnection::sessionBus());
    if (service.isValid()) {
      // The icon of the installed theme by name, and the launcher entry, so that the
      // notification server shows the application's icon and groups its notices.
      const QString app_id = QString::fromUtf8(build::APP_ID);
      QVariantMap hints;
      hints.insert(QStringLiteral("desktop-entry"), app_id);
      QDBusReply<uint> reply = service.call(
          "Notify", QStringLiteral("Kestrova"), 0u, app_id, QString::fromStdString(title),
          QString::fromStdString(message), QStringList(), hints, -1);
      if (reply.isValid()) return;
    }
#endif
    tray_->showMessage(QString::fromStdString(title), QString::fromStdString(message));
  }

  std::vector<MenuEntry> entries_;
  std::vector<std::pair<const MenuEntry*, QAction*>> items_;  // every entry and its action
  std::unique_ptr<QObject> guard_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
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
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const RgbaImage& image,
                                        const std::string& tooltip,
                                        std::vector<MenuEntry> menu) override {
    application();
    // Qt chooses between a StatusNotifierItem and an XEmbed tray when the first icon is
    // made, so the icon waits (bounded) until a notification area is there.
    QElapsedTimer waited;
    waited.start();
    while (!QSystemTrayIcon::isSystemTrayAvailable()) {
      if (waited.elapsed() > kTrayHostWaitMs) {
        throw std::runtime_error(
            "No notification area (system tray) is available on this desktop.");
      }
      QApplication::processEvents(QEventLoop::AllEvents, 100);
      QThread::msleep(100);
    }
    return std::make_unique<QtIcon>(name, image, tooltip, std::move(menu));
  }

  void wake_on(std::intptr_t descriptor) override { wake_ = static_cast<int>(descriptor); }

  void on_link(std::function<void(const std::string&)> open) override { link_ = std::move(open); }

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
