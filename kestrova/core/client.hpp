// The Client: the one object every program creates at its start and the front through which
// the programs run every operation of the system. It owns the constant Context (the data
// directory's paths, the clocks, the launcher, the process runner, the build settings) and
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/base/progress.hpp"
#include "kestrova/core/participation/update_check.hpp"
#include "kestrova/core/state/config.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/connections.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/platform/thread_annotations.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

class Client {
 public:
  // Makes the constant Context (absent members of `connections` get the real
  // implementations; the data directory is created when needed) and opens the configuration
  // store. Throws ConfigError when config.json cannot be read or parsed (the file is left as
  // it is) and std::system_error when the folder or the save fails.
  explicit Client(Connections connections = {});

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
  const BuildSettings& build_settings() const { return context_.build_settings(); }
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
  // and "error_class"), of capture_browser_location ("location_page" with "url" and
  // "seconds") and, from every registration (poll, register_, open_map), "identity_replaced"
  // with "previous_installation_id" and "installation_id" when this process replaced the
  // identity (the server's count of messages starts again), on the thread of the operation.
  // An operation takes the listener set when it begins.
  void set_progress_listener(ProgressListener listener);

  // Sets the location mode and the cell: set_location (location.hpp).
  void set_location(std::string_view mode, std::optional<double> latitude = std::nullopt,
                    std::optional<double> longitude = std::nullopt);

  // Writes the diagnostics package and returns its path: write_diagnostics (diagnostics.hpp).
  std::filesystem::path diagnostics(
      const std::optional<std::filesystem::path>& target = std::nullopt);
  // Writes a package and opens the error-report e-mail: send_error_email (diagnostics.hpp).
  std::filesystem::path send_error_email();

  // Asks the browser for its position, with the listener set now: capture_browser_location
  // (location_capture.hpp).
  std::string capture_browser_location(std::chrono::seconds timeout = std::chrono::seconds(180));

  // The report history (history.hpp, history_pages.hpp): the last max(1, limit) records,
  // oldest first, as a list or handed to `visit` one at a time; the complete archive;
  // both archives and the pages, the first page opened.
  std::vector<Json> history(std::int64_t limit = 20) const;
  void each_history(std::int64_t limit, const std::function<void(Json&&)>& visit) const;
  std::filesystem::path export_history(
      std::string_view output_format,
      const std::optional<std::filesystem::path>& target = std::nullopt);
  std::filesystem::path open_history();
  // The history's statistics (statistics.hpp) of the records of the last `days` days, or of
  // all: as a JSON object, or its output form handed to `write` in pieces as the stats command
  // prints it; the statistics page written and opened (statistics_page.hpp).
  Json statistics(std::optional<std::int64_t> days = std::nullopt) const;
  void write_statistics(std::optional<std::int64_t> days,
                        const std::function<void(std::string_view)>& write) const;
  std::filesystem::path open_statistics(std::optional<std::int64_t> days = std::nullopt);

  // The guide and about pages: online_help_url, open_help, open_about (guide_pages.hpp).
  std::string online_help_url() const;
  std::filesystem::path open_help();
  std::filesystem::path open_about();

  // register_installation (registration.hpp), telling the listener set when it begins.
  Json register_();
  // participation_text (registration.hpp).
  std::string participation_text() const;
  // public_status (viewer.hpp).
  Json status();
  // open_map (viewer.hpp), telling the listener set when it begins.
  std::string open_map();
  // poll_cycle (poll.hpp), telling the listener set when it begins.
  Json poll();
  // contact_text (poll.hpp).
  std::string contact_text() const;
  // run_probe (probe.hpp).
  Json probe(const Json& assignment);
  // check_update and the update notice (update_check.hpp).
  using UpdateCheck = kestrova::UpdateCheck;
  UpdateCheck check_update();
  bool update_available() const;
  std::string update_text() const;
  std::string open_download_page();
  void mark_update_notice();
  // handle_protocol_url and register_protocol_handler (protocol_link.hpp).
  std::string handle_protocol_url(std::string_view url);
  void register_protocol_handler();

 private:
  // The listener set now (empty: none).
  ProgressListener progress_listener() const;

  const Context context_;
  ConfigStore store_;

  mutable Mutex progress_mutex_;
  ProgressListener progress_ KESTROVA_GUARDED_BY(progress_mutex_);
};

}  // namespace kestrova
