#include "kestrova/core/client.hpp"

#include <system_error>

#include "kestrova/core/errors.hpp"
#include "kestrova/core/files.hpp"
#include "kestrova/core/json_limits.hpp"
#include "kestrova/core/request.hpp"
#include "kestrova/core/secrets.hpp"
#include "kestrova/core/timestamps.hpp"
#include "kestrova/core/uuid.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova {

std::string strip_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

Client::Client(std::optional<std::string> server, Environment env)
    : clock_(env.clock ? std::move(env.clock) : std::make_shared<SystemClock>()),
      launcher_(env.launcher ? std::move(env.launcher) : std::make_shared<SystemUrlLauncher>()),
      runner_(env.runner ? std::move(env.runner) : std::make_shared<SystemProcessRunner>()),
      settings_(env.settings ? std::move(*env.settings) : Settings::from_build()),
      root_(app_dir()),
      config_path_(root_ / "config.json"),
      history_path_(root_ / "history.jsonl"),
      log_path_(root_ / "client.log.jsonl") {
  Config loaded = _load_config();
  std::lock_guard lock(mutex_);
  config_ = std::move(loaded);
  if (server && !server->empty()) config_.server = strip_trailing_slashes(*server);
  save_locked();
}

Config Client::_load_config() const {
  Config config = default_config(settings_.default_server);
  std::error_code ec;
  const bool exists = std::filesystem::exists(config_path_, ec);
  if (ec) {
    throw ConfigError("cannot read " + config_path_.string() + ": " + ec.message());
  }
  if (exists) {
    std::string text;
    try {
      text = platform::read_file(config_path_);
    } catch (const std::system_error& e) {
      throw ConfigError("cannot read " + config_path_.string() + ": " + e.code().message());
    }
    Json parsed;
    try {
      parsed = parse_bounded_json(text);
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
    config = config_from_json(parsed, std::move(config));
  }

  if (config.language != "de" && config.language != "en") {
    config.language = i18n::detect_language();
  }

  const std::optional<std::string> from_file = _valid_uuid4(config.installation_id);
  if (const std::optional<std::string> from_registry = _windows_registry_id()) {
    config.installation_id = *from_registry;
  } else if (from_file) {
    config.installation_id = *from_file;
  } else {
    config.installation_id = random_uuid4();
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
  std::lock_guard lock(mutex_);
  return config_;
}

void Client::update_config(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mutex_);
  change(config_);
  save_locked();
}

void Client::_save() {
  std::lock_guard lock(mutex_);
  save_locked();
}

void Client::save_locked() { atomic_json(config_path_, config_to_json(config_)); }

std::string Client::language() const {
  std::lock_guard lock(mutex_);
  return i18n::normalize_language(config_.language);
}

std::string Client::text(std::string_view key, const i18n::Args& values) const {
  return i18n::tr(language(), key, values);
}

void Client::set_language(std::string_view value) {
  update_config([&](Config& c) { c.language = i18n::normalize_language(value); });
}

void Client::set_server(std::string_view address) {
  if (address.empty()) return;
  // Stored text must stay UTF-8: a byte that is not would make config.json unreadable.
  if (!is_server_address(address)) {
    throw Error("invalid server address: '" + printable_text(address) + "'");
  }
  update_config([&](Config& c) { c.server = strip_trailing_slashes(address); });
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
