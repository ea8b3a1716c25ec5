// The tray application: the tray state, the hover text, the menu, the refresh from the
// public status, and the running tray with its setup step, worker and actions (the status
// model and its texts: tray_status.hpp). All of it works against the abstract TrayFacility
// (facility.hpp), so it is tested without a display.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/platform/thread_annotations.hpp"
#include "kestrova/tray/facility.hpp"
#include "kestrova/tray/tray_status.hpp"

namespace kestrova::tray {

inline constexpr std::size_t TRAY_TOOLTIP_MAX_LENGTH = 127;
inline constexpr const char* TRAY_TITLE = "Kestrova";

// The two operations of the Client that the worker calls, as functions: the seam through
// which the tests count them or make them fail without a server. run_tray takes the
// Client's own (client_operations) for those that TrayOptions leaves empty.
struct TrayOperations {
  std::function<void()> poll;
  std::function<std::string()> contact_text;
};

// The tray's status and its `running` flag. The status is read and changed whole under a
// small lock, so readers on any thread see one consistent value.
class TrayState {
 public:
  TrayStatus get() const;
  void change(const std::function<void(TrayStatus&)>& change);
  std::atomic<bool> running{true};

 private:
  mutable Mutex mutex_;
  TrayStatus status_ KESTROVA_GUARDED_BY(mutex_);
};

// Participation above status, white space trimmed, at most 127 characters (a longer text is
// cut to 126, trailing white space removed, and "…" appended).
std::string tray_tooltip(std::string_view status, std::string_view participation);

// The text of the notice that a failed menu action or kestrova: link shows (the facility
// shows the message of what the action throws): the failure's message as printable text
// within SHOWN_TEXT_LIMIT (utf8.hpp), since it may carry a server's text.
std::string failure_notice(const std::exception& failure);

// `action` with its failures passed on as an Error whose message is failure_notice's;
// Interrupted passes on as it is.
std::function<void(TrayIcon&)> with_failure_notice(std::function<void(TrayIcon&)> action);

// Sets the icon's hover text and has the menu rebuilt (a failure of the rebuild is ignored).
// Nothing happens without an icon.
void sync_tray_ui(TrayIcon* icon, std::string_view status, std::string_view participation);

// The running tray. Threads: the loop's thread runs the actions and builds the menu; the
// setup thread runs setup(); the worker thread runs worker(). The tray state is shared by
// all three; the Client serialises its own changes and saves.
class Tray {
 public:
  // `wait_second` replaces each second of the worker's waits (tests); empty: the worker
  // waits on a condition variable that quitting wakes.
  Tray(Client& client, TrayOperations operations, std::function<void()> wait_second = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  TrayState& state() { return state_; }
  Client& client() { return client_; }
  // One status line as shown now, in the current language.
  std::string line(TrayLine line) const;

  void update_ui(TrayIcon* icon);
  void update_common_state(TrayIcon* icon);
  void refresh(TrayIcon* icon);

  // The sixteen entries of the context menu. They call back into this tray (they hold
  // `this`); only the icon and the facility's loop call them, and run_tray ends the loop and
  // destroys the icon before the tray.
  std::vector<MenuEntry> menu();

  // The setup step: show the icon, refresh, greet, start the worker thread.
  void setup(TrayIcon& icon);
  // The worker's cycles, until `running` is false.
  void worker(TrayIcon* icon);
  // Sets `running` to false, wakes the worker's wait and waits for the worker thread to end
  // its current step.
  void stop_worker();

  // The tray actions.
  void open_update(TrayIcon& icon);
  void open_map(TrayIcon& icon);
  void open_history(TrayIcon& icon);
  void open_statistics(TrayIcon& icon);
  void export_archive(TrayIcon& icon, const std::string& format);
  void diagnostics(TrayIcon& icon);
  void send_email(TrayIcon& icon);
  void open_help(TrayIcon& icon);
  void open_about(TrayIcon& icon);
  void change_language(TrayIcon& icon, const std::string& language);
  // Sets `running` to false, asks the process to stop (a transfer in flight ends at once and
  // stores nothing) and stops the loop.
  void quit_app(TrayIcon& icon);

 private:
  // Waits `seconds`, or less when the tray quits.
  void wait_seconds(int seconds);
  // Sets `running` to false and wakes the worker's wait.
  void stop_running();

  Client& client_;
  TrayOperations operations_;
  std::function<void()> wait_second_;
  TrayState state_;
  // Guards no member: `running` (atomic) is set under it and the worker waits with it, so that
  // a quit between the worker's look at `running` and its wait is not lost.
  Mutex wake_mutex_;
  std::condition_variable wake_;
  std::thread worker_thread_;  // set on the setup thread, joined on the loop's thread
};

// What run_tray uses from outside; absent members get the real ones.
struct TrayOptions {
  // Loads the tray facility; default: load_tray_facility.
  std::function<std::unique_ptr<TrayFacility>()> load_facility;
  // Default: the Client's own operations.
  TrayOperations operations;
  std::function<void()> wait_second;
  // How long a start waits for a notification area; default: notification_area_wait().
  std::optional<std::chrono::milliseconds> notification_area_wait;
};

// How long a start waits for a notification area that is not there yet:
// NOTIFICATION_AREA_WAIT, or the whole seconds (0 to 120) that the environment variable
// KESTROVA_TEST_NOTIFICATION_AREA_WAIT gives, which exists so that the tests of a desktop
// without one need not wait two minutes.
inline constexpr std::chrono::seconds NOTIFICATION_AREA_WAIT{120};
std::chrono::milliseconds notification_area_wait();

// The failure of a start on a desktop without a notification area.
inline constexpr const char* NO_NOTIFICATION_AREA =
    "No notification area (system tray) is available on this desktop.";

// The Client's operations for the tray.
TrayOperations client_operations(Client& client);

// A facility module that is there but cannot be used: what() is the message for the user,
// `detail` what the system's loader said of it (the module's path and the reason), which
// run_tray writes to the event log as `tray_module_error`.
class TrayModuleError : public Error {
 public:
  TrayModuleError(const std::string& message, std::string detail)
      : Error(message), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Loads the tray facility module (platform::tray_module_file_name) from beside the program
// or the installed library folder. Throws Error("Tray-Unterstützung fehlt. Installieren
// mit: ...") when it is missing, TrayModuleError with the same message when it or a library
// it needs cannot be loaded.
std::unique_ptr<TrayFacility> load_tray_facility();
// The same from the first of `candidates` that exists.
std::unique_ptr<TrayFacility> load_tray_facility_from(
    const std::vector<std::filesystem::path>& candidates);

// The tray application: takes the single-instance lock (returns at once, after the event
// tray_already_running, when another tray holds it), builds the tray, waits for the desktop's
// notification area (TrayOptions::notification_area_wait) and runs the facility's loop until
// quit. When no area comes in time, the user is told by a desktop notification (the text
// tray_area_missing) and Error(NO_NOTIFICATION_AREA) is thrown; Ctrl+C or a termination
// request during the wait throws Interrupted. The lock is released when the loop ends in any
// way.
void run_tray(Client& client, TrayOptions options = {});

}  // namespace kestrova::tray
