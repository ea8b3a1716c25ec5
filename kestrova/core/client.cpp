#include "kestrova/core/client.hpp"

#include <system_error>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/state/files.hpp"
#include "kestrova/core/state/secrets.hpp"
#include "kestrova/core/state/uuid.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/timestamps.hpp"

namespace kestrova {

std::string strip_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

namespace {

// The form of a server address that is stored, after the one check of every address that
// reaches config.json (is_server_address). Throws Error naming the value.
std::string stored_server_address(std::string_view address) {
  // Stored text must stay UTF-8 (a byte that is not would make config.json unreadable), and
  // must name a host: the requests go to what is stored.
  if (!is_server_address(address)) {
    throw Error("invalid server address: '" + printable_text(address) + "'");
  }
  return strip_trailing_slashes(address);
}

}  // namespace

Client::Client(std::optional<std::string> server, Environment env)
    : clock_(env.clock ? std::move(env.clock) : std::make_shared<SystemClock>()),
      launcher_(env.launcher ? std::move(env.launcher) : std::make_shared<SystemUrlLauncher>()),
      runner_(env.runner ? std::move(env.runner) : std::make_shared<SystemProcessRunner>()),
      settings_(env.settings ? std::move(*env.settings) : Settings::from_build()),
      root_(app_dir()),
      config_path_(root_ / "config.json"),
      history_path_(root_ / "history.jsonl"),
      log_path_(root_ / "client.log.jsonl") {
  std::string text;
  const Json object = read_config_object(&text);
  // The file holds the secrets: one that others may read is closed to them at once, also
  // when the start has nothing to write.
  if (!object.is_null()) platform::restrict_to_owner(config_path_);
  Config loaded = settle_config(object, Config{});
  const MutexLock lock(mutex_);
  // A valid identity in the registry wins over the file's, also over one that another
  // process saved meanwhile.
  if (const std::optional<std::string> from_registry = _windows_registry_id();
      from_registry && *from_registry != loaded.installation_id) {
    loaded.installation_id = *from_registry;
    changed_ |= config_fields({"installation_id"});
  }
  config_ = std::move(loaded);
  if (server && !server->empty()) {
    config_.server = stored_server_address(*server);
    changed_ |= config_fields({"server"});
  }
  // A file that holds the settled record already, byte for byte, is not written again, so
  // that a start needs no write access to the data directory.
  if (changed_.any() || object.is_null() || config_file_text(config_to_json(config_)) != text) {
    save_locked();
  }
  _mirror_windows_registry_id(config_.installation_id);
}

Json Client::read_config_object(std::string* text) const {
  std::optional<std::string> content;
  try {
    content = platform::read_file_if_exists(config_path_);
  } catch (const std::system_error& e) {
    throw ConfigError("cannot read " + config_path_.string() + ": " + e.code().message());
  }
  if (!content) return nullptr;
  Json parsed;
  try {
    parsed = parse_bounded_json(*content);
  } catch (const JsonTooDeep& e) {
    throw ConfigError(config_path_.string() + " is not valid JSON (" + e.what() +
                      "); repair or remove the file");
  } catch (const Json::exception& e) {
    throw ConfigError(config_path_.string() + " is not valid JSON (" + e.what() +
                      "); repair or remove the file");
  }
  // A file that is valid JSON but holds no object is treated like a broken one: the
  // start stops and the file stays as it is, rather than being replaced by defaults.
  if (!parsed.is_object()) {
    throw ConfigError(config_path_.string() +
                      " does not hold a JSON object; repair or remove the file");
  }
  if (text != nullptr) *text = std::move(*content);
  return parsed;
}

Config Client::settle_config(const Json& object, const Config& fallback) const {
  Config config = default_config(settings_.default_server);
  if (object.is_object()) config = config_from_json(object, std::move(config));
  if (config.language != "de" && config.language != "en") {
    config.language = fallback.language.empty() ? i18n::detect_language() : fallback.language;
  }
  if (const std::optional<std::string> valid = _valid_uuid4(config.installation_id)) {
    config.installation_id = *valid;
  } else {
    config.installation_id =
        fallback.installation_id.empty() ? random_uuid4() : fallback.installation_id;
  }
  return config;
}

Config Client::_load_config() const {
  Config config = settle_config(read_config_object(nullptr), Config{});
  if (const std::optional<std::string> from_registry = _windows_registry_id()) {
    config.installation_id = *from_registry;
  }
  _mirror_windows_registry_id(config.installation_id);
  return config;
}

std::optional<std::string> Client::_valid_uuid4(std::string_view value) {
  return valid_uuid4(value);
}

std::optional<std::string> Client::_windows_registry_id() {
  for (const char* name : {REGISTRY_ID_VALUE, REGISTRY_LEGACY_ID_VALUE}) {
    if (auto value = platform::registry_read_value(name)) {
      if (auto valid = valid_uuid4(*value)) return valid;
    }
  }
  return std::nullopt;
}

void Client::_mirror_windows_registry_id(const std::string& value) {
  platform::registry_write_value(REGISTRY_ID_VALUE, value);
}

Config Client::config() const {
  const MutexLock lock(mutex_);
  return config_;
}

void Client::update_config(const std::function<void(Config&)>& change, ConfigFieldSet sets,
                           SaveMode mode) {
  const MutexLock lock(mutex_);
  const Config before = config_;
  try {
    change(config_);
  } catch (...) {
    // What changed before the failure stays; the fields the change would have set are not
    // claimed, or the next save would write this process's old values of them over what
    // another process stored meanwhile (a secret among them).
    changed_ |= differing_fields(before, config_);
    throw;
  }
  changed_ |= differing_fields(before, config_) | sets;
  if (mode == SaveMode::now) save_locked();
}

void Client::_save() {
  const MutexLock lock(mutex_);
  save_locked();
}

void Client::save_locked() {
  const Config mine = config_;
  const ConfigFieldSet changed = changed_;
  Config merged = mine;
  std::filesystem::path temp = config_path_;
  temp += ".tmp";
  platform::update_file_atomically(
      config_path_, temp,
      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        // A file that is gone or no longer readable as an object gets this process's
        // whole record.
        Config base = mine;
        if (current) {
          const Json object = parse_bounded_json_or_discarded(*current);
          if (object.is_object()) base = settle_config(object, mine);
        }
        merged = overlay_fields(base, mine, changed);
        std::string text = config_file_text(config_to_json(merged));
        if (current && *current == text) return std::nullopt;
        return text;
      });
  config_ = std::move(merged);
  changed_.reset();
  if (config_.installation_id != mine.installation_id) {
    // Another process settled the identity first; the registry copy follows the file.
    _mirror_windows_registry_id(config_.installation_id);
  }
}

std::string Client::language() const {
  const MutexLock lock(mutex_);
  return i18n::normalize_language(config_.language);
}

std::string Client::text(std::string_view key, const i18n::Args& values) const {
  return i18n::tr(language(), key, values);
}

void Client::set_language(std::string_view value) {
  update_config([&](Config& c) { c.language = i18n::normalize_language(value); },
                config_fields({"language"}));
}

void Client::set_server(std::string_view address) {
  if (address.empty()) return;
  const std::string stored = stored_server_address(address);
  update_config([&](Config& c) { c.server = stored; }, config_fields({"server"}));
}

void Client::_log(std::string_view event, const Json& fields) const {
  Json record = Json::object();
  record["time"] = utc_now(clock_->wall_now());
  record["event"] = std::string(event);
  for (const auto& [key, value] : fields.items()) record[key] = value;
  remove_secrets(record);
  append_jsonl(log_path_, record);
}

}  // namespace kestrova
