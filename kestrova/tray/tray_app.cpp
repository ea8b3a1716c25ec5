#include "kestrova/tray/tray_app.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "kestrova/text/utf8.hpp"
#include "kestrova/tray/instance_lock.hpp"

namespace kestrova::tray {

TrayStatus TrayState::get() const {
  const MutexLock lock(mutex_);
  return status_;
}

void TrayState::change(const std::function<void(TrayStatus&)>& change) {
  const MutexLock lock(mutex_);
  change(status_);
}

std::string tray_tooltip(std::string_view status, std::string_view participation) {
  std::string joined(participation);
  joined += '\n';
  joined += status;
  // The program's own texts are UTF-8; anything else is shown with U+FFFD in its place.
  const std::u32string decoded = decode_utf8_lossy(joined);
  const std::u32string_view text = trim_white_space(decoded);
  if (text.size() <= TRAY_TOOLTIP_MAX_LENGTH) return encode_utf8(text);
  std::u32string cut(trim_white_space_end(text.substr(0, TRAY_TOOLTIP_MAX_LENGTH - 1)));
  cut += U'\u2026';
  return encode_utf8(cut);
}

std::string failure_notice(const std::exception& failure) {
  return printable_text(failure.what(), SHOWN_TEXT_LIMIT);
}

namespace {

// Runs `work`; a failure other than Interrupted passes on as an Error whose message is
// failure_notice's, which the facility shows.
template <class Work>
void noticing(Work&& work) {
  try {
    work();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& failure) {
    throw Error(failure_notice(failure));
  }
}

}  // namespace

std::function<void(TrayIcon&)> with_failure_notice(std::function<void(TrayIcon&)> action) {
  return [action = std::move(action)](TrayIcon& icon) { noticing([&] { action(icon); }); };
}

void sync_tray_ui(TrayIcon* icon, std::string_view status, std::string_view participation) {
  if (icon == nullptr) return;
  icon->set_tooltip(tray_tooltip(status, participation));
  try {
    icon->rebuild_menu();
  } catch (...) {  // the hover text is set; a menu that cannot be rebuilt keeps its entries
  }
}

Tray::Tray(Client& client, TrayOperations operations, std::function<void()> wait_second)
    : client_(client), operations_(std::move(operations)), wait_second_(std::move(wait_second)) {
  std::string contact = operations_.contact_text();
  std::string update = client_.update_text();
  state_.change([&](TrayStatus& status) {
    status.contact = std::move(contact);
    status.update = std::move(update);
  });
}

Tray::~Tray() { stop_worker(); }

std::string Tray::line(TrayLine line) const { return render_line(state_.get(), line, client_); }

void Tray::update_ui(TrayIcon* icon) {
  const TrayStatus status = state_.get();
  sync_tray_ui(icon, server_mark(status) + " \u00b7 " + render_line(status, TrayLine::mpc, client_),
               render_line(status, TrayLine::progress, client_));
}

void Tray::update_common_state(TrayIcon* icon) {
  std::string participation = client_.participation_text();
  std::string contact = operations_.contact_text();
  std::string update = client_.update_text();
  state_.change([&](TrayStatus& status) {
    status.participation = std::move(participation);
    status.contact = std::move(contact);
    status.update = std::move(update);
  });
  update_ui(icon);
}

void Tray::refresh(TrayIcon* icon) {
  const Config config = client_.config();
  if (!config.viewer_allowed) {
    state_.change([&](TrayStatus& status) {
      apply_locked(status, config.last_server_contact_at.has_value());
    });
    if (icon != nullptr) icon->set_image(icon_image(status_color(state_.get())));
  } else {
    try {
      const Json reply = client_.status();
      TrayStatus status = state_.get();
      apply_status_reply(status, reply);
      state_.change([&](TrayStatus& shown) {
        shown.server = status.server;
        shown.mpc = status.mpc;
        shown.counts = status.counts;
      });
      if (icon != nullptr) icon->set_image(icon_image(status_color(status)));
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception&) {
      state_.change([](TrayStatus& status) { status.server = TrayStatus::Server::down; });
      if (icon != nullptr) icon->set_image(icon_image(status_color(state_.get())));
    }
  }
  update_common_state(icon);
}

std::vector<MenuEntry> Tray::menu() {
  const auto line = [this](TrayLine which) { return [this, which] { return this->line(which); }; };
  const auto label = [this](const char* key) { return [this, key] { return client_.text(key); }; };
  const auto act = [this](void (Tray::*action)(TrayIcon&)) {
    return with_failure_notice([this, action](TrayIcon& icon) { (this->*action)(icon); });
  };
  const auto disabled = [] { return false; };

  std::vector<MenuEntry> entries;
  entries.push_back({.text = line(TrayLine::server), .enabled = disabled});
  entries.push_back({.text = line(TrayLine::mpc),
                     .action = with_failure_notice([this](TrayIcon& icon) { refresh(&icon); }),
                     .is_default = true});
  entries.push_back({.text = line(TrayLine::quality), .enabled = disabled});
  entries.push_back({.text = line(TrayLine::progress), .enabled = disabled});
  entries.push_back({.text = line(TrayLine::contact), .enabled = disabled});
  entries.push_back({.text = line(TrayLine::update),
                     .action = act(&Tray::open_update),
                     .enabled = [this] { return client_.update_available(); }});
  entries.push_back({.text = label("open_map"), .action = act(&Tray::open_map)});
  entries.push_back({.text = label("open_history"), .action = act(&Tray::open_history)});
  entries.push_back({.text = label("open_statistics"), .action = act(&Tray::open_statistics)});
  MenuEntry archive{.text = label("export_history")};
  for (const char* format : {"csv", "txt"}) {
    archive.submenu.push_back({.text = [format] { return ascii_uppered(format); },
                               .action = with_failure_notice([this, format](TrayIcon& icon) {
                                 export_archive(icon, format);
                               })});
  }
  entries.push_back(std::move(archive));
  entries.push_back({.text = label("open_help"), .action = act(&Tray::open_help)});
  entries.push_back({.text = label("about"), .action = act(&Tray::open_about)});
  entries.push_back({.text = label("diagnostics"), .action = act(&Tray::diagnostics)});
  entries.push_back({.text = label("send_email"), .action = act(&Tray::send_email)});
  MenuEntry language{.text = label("language")};
  for (const auto& choice : {std::pair{"de", "Deutsch"}, std::pair{"en", "English"}}) {
    // Named copies: lambdas may not capture structured bindings before clang 16.
    const char* code = choice.first;
    const char* name = choice.second;
    language.submenu.push_back({.text = [name] { return std::string(name); },
                                .action = with_failure_notice(
                                    [this, code](TrayIcon& icon) { change_language(icon, code); }),
                                .checked = [this, code] { return client_.language() == code; },
                                .radio = true});
  }
  entries.push_back(std::move(language));
  entries.push_back({.text = label("quit"), .action = act(&Tray::quit_app)});
  return entries;
}

void Tray::setup(TrayIcon& icon) {
  icon.show();
  refresh(&icon);
  icon.notify(client_.text("tray_started"), TRAY_TITLE);
  if (!state_.running) return;
  worker_thread_ = std::thread([this, &icon] { worker(&icon); });
}

void Tray::worker(TrayIcon* icon) {
  while (state_.running) {
    try {
      const Client::UpdateCheck check = client_.check_update();
      if (check.notice_due) {
        if (icon != nullptr) icon->notify(client_.update_text(), TRAY_TITLE);
        client_.mark_update_notice();
      }
      operations_.poll();
    } catch (...) {  // dropped for this cycle; the next one tries again
    }
    // Neither fails for values the program stores itself; should one fail all the same, the
    // worker goes on with its next step rather than end the thread.
    try {
      refresh(icon);
    } catch (...) {
    }
    // Sixty seconds, the lines renewed after every fifteenth.
    for (int quarter = 1; quarter <= 4; ++quarter) {
      if (!state_.running) return;
      wait_seconds(15);
      try {
        update_common_state(icon);
      } catch (...) {
      }
    }
  }
}

void Tray::wait_seconds(int seconds) {
  if (wait_second_) {
    for (int second = 1; second <= seconds; ++second) {
      if (!state_.running) return;
      wait_second_();
    }
    return;
  }
  // One wait for the whole time: quitting wakes it at once, so it need not wake every second
  // to look.
  MutexLock lock(wake_mutex_);
  lock.wait_for(wake_, std::chrono::seconds(seconds), [this] { return !state_.running.load(); });
}

void Tray::stop_running() {
  {
    const MutexLock lock(wake_mutex_);
    state_.running = false;
  }
  wake_.notify_all();
}

void Tray::stop_worker() {
  stop_running();
  if (worker_thread_.joinable()) worker_thread_.join();
}

void Tray::open_update(TrayIcon&) { client_.open_download_page(); }

void Tray::open_map(TrayIcon&) {
  try {
    client_.open_map();
  } catch (const AccessDeniedError&) {
  } catch (const RefusalError&) {
  }
}

void Tray::open_history(TrayIcon&) { client_.open_history(); }

void Tray::open_statistics(TrayIcon&) { client_.open_statistics(); }

void Tray::export_archive(TrayIcon& icon, const std::string& format) {
  client_.export_history(format);
  client_.launcher().open(file_url(client_.root()));
  icon.notify(client_.text("history_exported", {{"format", ascii_uppered(format)}}), TRAY_TITLE);
}

void Tray::diagnostics(TrayIcon&) {
  client_.diagnostics();
  client_.launcher().open(file_url(client_.root()));
}

void Tray::send_email(TrayIcon& icon) {
  client_.send_error_email();
  icon.notify(client_.text("email_opened"), TRAY_TITLE);
}

void Tray::open_help(TrayIcon&) { client_.open_help(); }
void Tray::open_about(TrayIcon&) { client_.open_about(); }

void Tray::change_language(TrayIcon& icon, const std::string& language) {
  client_.set_language(language);
  refresh(&icon);
  icon.notify(client_.text("language_changed"), TRAY_TITLE);
}

void Tray::quit_app(TrayIcon& icon) {
  stop_running();
  // A transfer in flight on the worker or the setup thread ends at once, storing nothing, and
  // none starts after it: the process ends once the loop has returned.
  request_quit();
  icon.stop();
}

TrayOperations client_operations(Client& client) {
  TrayOperations ops;
  ops.poll = [&client] { client.poll(); };
  ops.contact_text = [&client] { return client.contact_text(); };
  return ops;
}

std::unique_ptr<TrayFacility> load_tray_facility_from(
    const std::vector<std::filesystem::path>& candidates) {
  // On Linux the Qt libraries come with the system's packages; on a Mac with Homebrew, the
  // module built there beside them in the bundle. On Windows the module has no dependency of
  // its own and is missing only from a broken installation.
  const std::string missing =
      platform::system_family() == platform::SystemFamily::windows
          ? "Tray-Unterst\u00fctzung fehlt: kestrova_tray_win32.dll fehlt oder l\u00e4sst sich "
            "nicht laden. Kestrova neu installieren."
      : platform::system_family() == platform::SystemFamily::macos
          ? "Tray-Unterst\u00fctzung fehlt. Installieren mit: brew install qt, dann "
            "libkestrova_tray_qt.dylib nach Kestrova.app/Contents/PlugIns"
          : "Tray-Unterst\u00fctzung fehlt. Installieren mit: sudo apt-get install libqt6widgets6 "
            "libqt6dbus6 qt6-qpa-plugins";
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(candidate, ec)) continue;
    std::string error;
    void* module = platform::load_module(candidate, error);
    if (module == nullptr) throw TrayModuleError(missing, error);
    auto create = reinterpret_cast<CreateTrayFacility>(
        platform::module_symbol(module, CREATE_TRAY_FACILITY_SYMBOL));
    if (create == nullptr) {
      const std::u8string path = candidate.u8string();
      throw TrayModuleError(
          missing, std::string(reinterpret_cast<const char*>(path.data()), path.size()) + ": no " +
                       CREATE_TRAY_FACILITY_SYMBOL);
    }
    // The module stays loaded for the life of the process: its threads and objects may
    // outlive the facility.
    return std::unique_ptr<TrayFacility>(create());
  }
  throw Error(missing);
}

std::unique_ptr<TrayFacility> load_tray_facility() {
  std::filesystem::path program_dir;
  try {
    program_dir = platform::executable_path().parent_path();
  } catch (const std::exception&) {
    return load_tray_facility_from({});
  }
  const char* name = platform::tray_module_file_name();
  // Beside the program in the build tree; in an installed tree in the library folder that
  // the build was configured with (e.g. ../lib/x86_64-linux-gnu/kestrova), or ../lib/kestrova.
  return load_tray_facility_from({program_dir / name,
                                  program_dir / build::TRAY_MODULE_FROM_PROGRAM / name,
                                  program_dir.parent_path() / "lib" / "kestrova" / name});
}

std::chrono::milliseconds notification_area_wait() {
  const std::optional<std::string> value = platform::env("KESTROVA_TEST_NOTIFICATION_AREA_WAIT");
  if (value && !value->empty() && value->size() <= 3 &&
      value->find_first_not_of("0123456789") == std::string::npos) {
    const int seconds = std::stoi(*value);
    if (seconds <= NOTIFICATION_AREA_WAIT.count()) return std::chrono::seconds(seconds);
  }
  return NOTIFICATION_AREA_WAIT;
}

namespace {

// The facility from `options` or the module. The message for the user names what to
// install; when the module is there but the loader refused it, its reason goes to the event
// log.
std::unique_ptr<TrayFacility> load_facility(Client& client, const TrayOptions& options) {
  try {
    return options.load_facility ? options.load_facility() : load_tray_facility();
  } catch (const TrayModuleError& e) {
    try {
      client.log_event("tray_module_error", Json{{"detail", e.detail()}});
    } catch (const std::exception&) {
      // An event log that cannot be written must not hide the failure itself.
    }
    throw;
  }
}

}  // namespace

void run_tray(Client& client, TrayOptions options) {
  std::optional<TrayInstanceLock> lock = acquire_tray_instance(client.root());
  if (!lock) {
    client.log_event("tray_already_running");
    return;
  }
  std::unique_ptr<TrayFacility> facility;
  try {
    facility = load_facility(client, options);
    if (!facility) throw Error("Tray-Unterst\u00fctzung fehlt.");
  } catch (...) {
    lock->close();
    throw;
  }
  TrayOperations operations = client_operations(client);
  if (options.operations.poll) operations.poll = options.operations.poll;
  if (options.operations.contact_text) operations.contact_text = options.operations.contact_text;

  // The lock's destructor releases it when anything below fails.
  Tray tray(client, std::move(operations), std::move(options.wait_second));
  // Ctrl+C and a termination request end the wait for a notification area, and the loop as
  // Quit does; both can wait for them on the stop wake-up.
  facility->wake_on(platform::stop_wakeup_waitable());
  // Links that reach a running program as events of the desktop, not as arguments (macOS).
  facility->on_link(
      [&client](const std::string& url) { noticing([&] { client.handle_protocol_url(url); }); });
  // At login the panel's notification area may come after the tray. Without one the user,
  // who sees no standard error, learns what to do from a desktop notification.
  if (!facility->wait_for_notification_area(
          options.notification_area_wait.value_or(notification_area_wait()), interrupt_requested)) {
    if (interrupt_requested()) throw Interrupted();
    facility->notify_without_icon(TRAY_TITLE, client.text("tray_area_missing"));
    throw Error(NO_NOTIFICATION_AREA);
  }
  std::unique_ptr<TrayIcon> icon = facility->create_icon(
      "kestrova", icon_image(COLOR_GREY),
      tray_tooltip(tray.line(TrayLine::mpc), tray.line(TrayLine::progress)), tray.menu());
  try {
    facility->run(
        *icon, [&tray](TrayIcon& shown) { tray.setup(shown); }, interrupt_requested);
  } catch (...) {
    tray.stop_worker();
    lock->close();
    throw;
  }
  tray.stop_worker();
  lock->close();
  // A signal ends the caller as an interrupt; Quit is a normal end.
  if (stop_signalled()) throw Interrupted();
}

}  // namespace kestrova::tray
