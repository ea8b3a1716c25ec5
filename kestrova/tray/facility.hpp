// The tray facility: what the tray logic needs of the desktop's notification area, as an
// abstract interface. The Qt implementation lives in the module kestrova/tray/qt, loaded at
// run time; tests use a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrova/tray/icon.hpp"

namespace kestrova::tray {

class TrayIcon;

// One entry of the context menu. The facility asks `text`, `enabled` and `checked` each time
// it builds the menu, so that they follow the tray state and the language.
struct MenuEntry {
  std::function<std::string()> text;
  // Run on the loop's thread with the icon when the entry is chosen; empty: no action.
  std::function<void(TrayIcon&)> action;
  // Empty: always enabled.
  std::function<bool()> enabled;
  // Radio entries only: whether the entry is shown selected.
  std::function<bool()> checked;
  bool radio = false;
  bool is_default = false;  // shown distinguished, run when the icon itself is activated
  std::vector<MenuEntry> submenu;
};

// The icon in the notification area. Every call may come from any of the tray's threads;
// the facility carries it out on its GUI thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_image(const RgbaImage& image) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // Works out every entry's text and state anew.
  virtual void rebuild_menu() = 0;
  virtual void show() = 0;
  virtual void notify(const std::string& message, const std::string& title) = 0;
  // Ends the loop that run() runs.
  virtual void stop() = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Waits until the desktop has a notification area to show an icon in (at login it may come
  // after the tray), at most `limit`, and returns whether it has one. Ends sooner, with false,
  // once `interrupted` returns true. A facility whose icon finds a late area by itself
  // returns true at once.
  virtual bool wait_for_notification_area(std::chrono::milliseconds limit,
                                          const std::function<bool()>& interrupted) {
    static_cast<void>(limit);
    static_cast<void>(interrupted);
    return true;
  }
  // Shows `message` under `title` where the user sees it without an icon: a desktop
  // notification. Returns whether the desktop took it.
  virtual bool notify_without_icon(const std::string& title, const std::string& message) {
    static_cast<void>(title);
    static_cast<void>(message);
    return false;
  }
  // Creates the (still hidden) icon. Throws when no tray is available.
  virtual std::unique_ptr<TrayIcon> create_icon(const std::string& name, const RgbaImage& image,
                                                const std::string& tooltip,
                                                std::vector<MenuEntry> menu) = 0;
  // Runs the loop on the calling thread until the icon's stop(). Once the loop runs it calls
  // `setup` once, with the icon, on a thread of its own. Failures of menu actions are caught
  // by the facility; the tray stays running. The loop also ends once `interrupted` returns
  // true (Ctrl+C in the terminal of the `tray` command, a termination request): at once when
  // the facility watches what was given to wake_on, soon after when it looks at
  // `interrupted` in short steps. Before it returns, the setup thread has ended.
  virtual void run(TrayIcon& icon, std::function<void(TrayIcon&)> setup,
                   std::function<bool()> interrupted) = 0;
  // Called before run() with what becomes ready (and stays so) when `interrupted` turns true:
  // a descriptor that becomes readable on POSIX systems, an event object's handle that is
  // signalled on Windows; -1 when there is none. The loop can wait on it instead of waking at
  // short steps.
  virtual void wake_on(std::intptr_t waitable) { static_cast<void>(waitable); }
  // Called before run() with what a kestrova: link does that reaches the running program as
  // an event of the desktop rather than as an argument (macOS hands the links of the bundle's
  // URL type to the running program so). The facility calls it on the loop's thread; its
  // failures are shown as a notice, as a menu action's. Facilities without such events
  // ignore it.
  virtual void on_link(const std::function<void(const std::string&)>& open) {
    static_cast<void>(open);
  }
};

// The entry point that the facility module exports, with C linkage.
using CreateTrayFacility = TrayFacility* (*)();
inline constexpr const char* CREATE_TRAY_FACILITY_SYMBOL = "kestrova_create_tray_facility";

}  // namespace kestrova::tray
