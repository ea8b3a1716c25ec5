// The Client: the one object every program creates at its start and the front through which
// the programs run every operation of the system. It owns the constant environment (the
// data directory's paths, the clocks, the launcher, the process runner, the settings) and
// the configuration store; the work of each operation lives in the units of its room (state,
// transfer, probe, participation, history, location, support), which take those two and can
// be used without a Client.
//
// Threads: the tray uses one Client from three threads. The store serialises every change
// and save of the configuration (see config_store.hpp); the progress listener is guarded by
// a mutex of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/base/progress.hpp"
#include "kestrova/core/state/config.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/core/state/seams.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/platform/thread_annotations.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

inline constexpr int HISTORY_BLOCK_SIZE = 300;

// Members whose names begin with "_" are inner steps that the units of the rooms below take
// over one by one; the programs do not call them.
class Client {
 public:
  // Makes the constant environment (absent members of `env` get the real implementations;
  // the data directory is created when needed) and opens the configuration store, which
  // applies `server` (see ConfigStore). Throws ConfigError when config.json cannot be read
  // or parsed (the file is left as it is), Error for a `server` that is_server_address
  // refuses (nothing is written) and std::system_error when the folder or the save fails.
  explicit Client(std::optional<std::string> server = std::nullopt, Environment env = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The parts the operations run on, for the units that carry them out.
  const Context& context() const { return context_; }
  ConfigStore& store() { return store_; }
  const ConfigStore& store() const { return store_; }

  // Paths of the data directory and its main files.
  const std::filesystem::path& root() const { return context_.paths().root; }
  const std::filesystem::path& config_path() const { return context_.paths().config; }
  const std::filesystem::path& history_path() const { return context_.paths().history; }
  const std::filesystem::path& log_path() const { return context_.paths().log; }

  // The outside world.
  const Clock& clock() const { return context_.clock(); }
  const Settings& settings() const { return context_.settings(); }
  UrlLauncher& launcher() const { return context_.launcher(); }
  ProcessRunner& runner() const { return context_.runner(); }

  // A copy of the configuration as it is now.
  Config config() const { return store_.config(); }
  // The one way to change the configuration: ConfigStore::update.
  using SaveMode = ConfigStore::SaveMode;
  void update_config(const std::function<void(Config&)>& change, ConfigFieldSet sets = {},
                     SaveMode mode = SaveMode::now) {
    store_.update(change, sets, mode);
  }

  // "de" or "en".
  std::string language() const { return store_.language(); }
  // The catalogue text for `key` in the current language, placeholders filled.
  std::string text(std::string_view key, const i18n::Args& values = {}) const;
  // Stores normalize_language(value) and saves.
  void set_language(std::string_view value) { store_.set_language(value); }
  // Stores a server address without its trailing "/" and saves; an empty one is ignored.
  // Throws Error, storing nothing, for an address that is_server_address refuses.
  void set_server(std::string_view address) { store_.set_server(address); }

  // Appends {"time", "event", fields...} to the event log (log_event).
  void log_event(std::string_view event, const Json& fields = Json::object()) const;

  // Receives the steps of poll ("registered"; "assignment" with "due" in the display form;
  // "checking"; "checked" with the history record's "status", "latency_ms", "http_status"
  // and "error_class") and of capture_browser_location ("location_page" with "url" and
  // "seconds"), on the thread of the operation. An operation takes the listener set when it
  // begins.
  void set_progress_listener(ProgressListener listener);

  // Location (location.cpp). Sets the location mode and, from the coordinates, the cell:
  // both given gives their cell in every mode, mode "ip" without both clears it, "manual"
  // and "browser" without both keep it. Throws Error (invalid_location_mode) for any other
  // mode than "ip", "manual", "browser"; nothing changes then.
  void set_location(std::string_view mode, std::optional<double> latitude = std::nullopt,
                    std::optional<double> longitude = std::nullopt);

  // Diagnostics (diagnostics.cpp). Writes the diagnostics package at `target` (a path the
  // user chose: see ChosenTarget in output_file.hpp), or under its default name
  // diagnose-YYYYMMDD-HHMMSS.zip (local time) in the data directory, and returns its path.
  // Failures of writing or reading pass on.
  std::filesystem::path diagnostics(std::optional<std::filesystem::path> target = std::nullopt);
  // Writes a fresh package under its default name, opens the prepared error-report e-mail
  // and the data directory through the URL launcher (whether they open is not examined),
  // logs error_email_opened and returns the package's path.
  std::filesystem::path send_error_email();

  // Asks the browser for its position (location_capture.cpp): serves the location page on
  // 127.0.0.1 at a port the system picks, opens it in the default browser and waits until
  // a position arrives or `timeout` has passed on the system clock (Ctrl+C ends the wait
  // with Interrupted). A position is stored with set_location("browser", ...); returns the
  // stored cell ("" when none). Throws Error with the localised time-out text when no
  // position came (nothing changes), std::system_error when the server cannot start.
  std::string capture_browser_location(std::chrono::seconds timeout = std::chrono::seconds(180));

  // Transitional forwarders, taken over by the units of their rooms.
  void _log(std::string_view event, const Json& fields = Json::object()) const {
    log_event(event, fields);
  }

  // The report history and its archives (history.cpp). Every record of history.jsonl,
  // oldest first.
  std::vector<Json> _all_history() const;
  // The last max(1, limit) records, oldest first.
  std::vector<Json> history(std::int64_t limit = 20) const;
  // The same records handed to `visit` one at a time, oldest first, so that a caller that
  // writes them out never holds them all.
  void each_history(std::int64_t limit, const std::function<void(Json&&)>& visit) const;
  // The archive value of one key of one record.
  static std::string _export_value(std::string_view key, const Json& value);
  // Writes the complete archive ("csv" or "txt", in any case) to `target` (a path the user
  // chose: see ChosenTarget in output_file.hpp), or to meldearchiv.csv / meldearchiv.txt in
  // the data directory, logs history_exported and returns the archive's path. Throws Error
  // for another format (before anything is read).
  std::filesystem::path export_history(
      std::string_view output_format,
      const std::optional<std::filesystem::path>& target = std::nullopt);

  // Writes both archives and the history pages (history_pages.cpp), opens the first page
  // and returns its path.
  std::filesystem::path open_history();

  // The guide and about pages (guide_pages.cpp). The address of the online guide on the
  // coordination server, in the current language.
  std::string online_help_url() const;
  // Write the page into the data directory, hand its file: URL to the launcher (whose
  // failure is ignored) and return the page's path.
  std::filesystem::path open_help();
  std::filesystem::path open_about();
  // --- Coordination server (request.cpp, registration.cpp, viewer.cpp, update_check.cpp)

  // server_request (request.hpp), transitional.
  Json _request(std::string_view path, const std::optional<Json>& body = std::nullopt,
                std::optional<std::chrono::seconds> timeout = std::nullopt) {
    return server_request(store_, context_, path, body, timeout);
  }

  // Registers the installation (also when a secret is stored), keeps a secret the reply
  // brings, applies its access fields, saves, logs `registered` and returns the reply.
  // A registration without a secret that the server refuses with 401 (it knows the identity,
  // whose secret is lost) gets a fresh identity (_replace_identity) and is sent once more.
  Json register_();
  // Replaces the identity `refused` by a fresh one without a secret: saved, mirrored to the
  // registry copy on Windows, logged as `identity_replaced`. When config.json or another
  // thread holds a different identity by now, or a secret for this one, that is kept instead.
  void _replace_identity(const std::string& refused);

  // Applies the access fields of `reply` in memory; the caller saves. Throws ReplyError
  // when messages_10d cannot be converted (the fields before it stay changed).
  void _store_access(const Json& reply);
  // Runs `store`; a ReplyError "reply_too_large" or "malformed_reply" from it (a value past
  // one of the bounds of what is stored) is written as a `server_error` event for `path`
  // before it passes on.
  void _refused_if_too_large(std::string_view path, const std::function<void()>& store);
  void _log_server_error(std::string_view path, const std::exception& failure) const {
    log_server_error(context_, path, failure);
  }

  // The localised participation line of the tray.
  std::string participation_text() const;

  // The public status as the server sends it. Throws AccessDeniedError (status_locked)
  // without a request while viewer_allowed is false.
  Json status();

  // Gets a map ticket, has the URL launcher open the map page with it and returns the
  // address. Throws RefusalError (map_rate, map_token_invalid), AccessDeniedError
  // (map_locked) or the request's failure.
  std::string open_map();

  // --- Participation (poll.cpp, probe.cpp)
  // One participation cycle: the update check, registration when no secret is stored, the
  // poll request, the pending assignment judged (expiry first, then the due time less one
  // second) and carried out by `probe`, and next_poll_at. Returns the poll reply, with
  // `probe_result` when a check ran. Every failure passes on unchanged; what changed in
  // memory before it stays.
  Json poll();
  // Seconds since the epoch, with fraction, of an ISO 8601 text; without an offset the text
  // is the computer's local time. Throws ReplyError for anything else.
  static double _parse_time(const Json& value);
  // The localised line about the last and the next server contact.
  std::string contact_text() const;
  // Downloads the NEOCP list once, reports the outcome to /api/v1/report, appends the
  // history record to history.jsonl, logs `probe` and returns the record. A failed download
  // is an outcome; only a report that cannot be delivered or stored fails (Interrupted
  // during the download leaves nothing behind).
  Json probe(const Json& assignment);

  // The daily update check: at most one request per local date. Only a failed save before
  // the request leaves it; every later failure becomes an `update_check_error` event.
  struct UpdateCheck {
    std::optional<std::string> latest_version;
    bool notice_due = false;
  };
  UpdateCheck check_update();
  bool update_available() const;
  std::string update_text() const;
  // Has the URL launcher open the download page and returns its address.
  std::string open_download_page();
  // Records today as the day on which the update notice was shown.
  void mark_update_notice();

  // kestrova: links (protocol_link.cpp). Opens the map for a link whose scheme is
  // "kestrova" and whose authority is exactly "map" (both in any case) and returns its
  // address; throws Error (protocol_invalid) for any other link, or open_map's failure.
  std::string handle_protocol_url(std::string_view url);
  // On Linux, when the running program is the installed tray launcher: writes
  // ~/.local/share/applications/kestrova.desktop when its content differs and runs
  // `xdg-mime default kestrova.desktop x-scheme-handler/kestrova` (at most 10 seconds);
  // logs protocol_registration_failed when xdg-mime cannot start or is killed, and instead
  // of registering anything when the launcher's path is not UTF-8. Otherwise does nothing.
  // Failures to make, read or write the entry pass on.
  void register_protocol_handler();

 private:
  // The listener set now (empty: none).
  ProgressListener progress_listener() const;
  void _progress(const std::string& step, Json fields = Json::object()) const {
    report_progress(progress_listener(), step, std::move(fields));
  }
  // Sets the pending assignment in memory (poll.cpp).
  void set_pending_assignment(const Json& assignment);

  const Context context_;
  ConfigStore store_;

  mutable Mutex progress_mutex_;
  ProgressListener progress_ KESTROVA_GUARDED_BY(progress_mutex_);
};

}  // namespace kestrova
