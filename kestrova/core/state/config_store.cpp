#include "kestrova/core/state/config_store.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/state/files.hpp"
#include "kestrova/core/state/uuid.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

// White space and control characters of Unicode, which no address holds literally.
bool is_blank_or_control(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

bool all_of(std::string_view text, bool (*test)(char)) {
  return std::all_of(text.begin(), text.end(), test);
}

// An IPv4 address in its one dotted decimal form: four numbers up to 255 without leading
// zeros ("127.0.0.1").
bool is_dotted_quad(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    if ((dot == std::string_view::npos) != (part == 3)) return false;
    const std::string_view number = text.substr(0, dot);
    if (number.empty() || number.size() > 3 || !all_of(number, is_digit) ||
        (number.size() > 1 && number.front() == '0') || (number.size() == 3 && number > "255")) {
      return false;
    }
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return true;
}

// An IPv6 address in text (without brackets): eight groups of one to four hexadecimal
// digits between colons, the last two of which may be a dotted quad, and one run of zero
// groups that may be written "::". No zone: its "%25" is not read alike everywhere.
bool is_ipv6_address(std::string_view text) {
  bool gap = false;
  int groups = 0;
  if (text.starts_with("::")) {
    gap = true;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (!is_dotted_quad(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4 || !all_of(group, is_hex_digit)) return false;
    ++groups;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    if (text.starts_with(':')) {
      if (gap) return false;
      gap = true;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a colon at the end
    }
  }
  return gap ? groups <= 7 : groups == 8;
}

// A label that is read as a number: decimal digits, or "0x" and hexadecimal digits.
bool is_number_label(std::string_view label) {
  if (label.starts_with("0x") || label.starts_with("0X")) {
    return all_of(label.substr(2), is_hex_digit);
  }
  return !label.empty() && all_of(label, is_digit);
}

bool is_host_name_character(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || is_digit(c) || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~';
}

// A host name of letters, digits and "-._~", or of characters beyond ASCII (a name for
// IDNA): nothing that a reader would decode ("%2e") or take as a separator. A name whose
// last label is a number is an IPv4 address, which the transfer library also reads in other
// forms ("127.1", "0x7f.0.0.1" and "2130706433" are 127.0.0.1, "010.0.0.1" is 8.0.0.1):
// only the dotted decimal form is taken, which every reader reads alike.
bool is_host_name(std::string_view host) {
  if (host.empty() || !all_of(host, is_host_name_character)) return false;
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  return !is_number_label(name.substr(name.rfind('.') + 1)) || is_dotted_quad(host);
}

// A port: empty (the scheme's own) or decimal digits up to 65535, leading zeros allowed.
bool is_port(std::string_view port) {
  if (!all_of(port, is_digit)) return false;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port.size() < 5 || (port.size() == 5 && port <= "65535");
}

// host[:port] or [IPv6][:port], without user information: a reader that takes "user@"
// away and one that does not would see different hosts.
bool is_plain_authority(std::string_view authority) {
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !is_ipv6_address(authority.substr(1, close - 1))) {
      return false;
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    if (!after.empty()) port = after.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    if (!is_host_name(authority.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  return is_port(port);
}

// True when a segment of `path` is "." or ".." (also written with "%2e"): the transfer
// library and browsers remove them with the segment before, so that the path asked for
// would not be the one stored.
bool has_dot_segment(std::string_view path) {
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(begin, end - begin);
    std::size_t dots = 0;
    while (!segment.empty()) {
      if (segment.front() == '.') {
        segment.remove_prefix(1);
      } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
                 (segment[2] == 'e' || segment[2] == 'E')) {
        segment.remove_prefix(3);
      } else {
        break;
      }
      ++dots;
    }
    if (segment.empty() && (dots == 1 || dots == 2)) return true;
    begin = end + 1;
  }
  return false;
}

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

bool is_server_address(std::string_view text) {
  // The value that is stored and used, without its trailing slashes ("http:///" is "http:").
  const std::string address = strip_trailing_slashes(text);
  if (!starts_with_ignoring_ascii_case(address, "http://") &&
      !starts_with_ignoring_ascii_case(address, "https://")) {
    return false;
  }
  const std::optional<std::u32string> decoded = decode_utf8(address);
  if (!decoded) return false;
  for (const char32_t c : *decoded) {
    if (is_blank_or_control(c)) return false;
  }
  // Each request appends its path: a query or fragment here would take that path in, and a
  // backslash is a separator to some readers and text to others.
  if (address.find_first_of("?#\\") != std::string::npos) return false;
  // A host (without one the transfer library would read the path that each request adds as
  // the host: "http:" + "/api/v1/poll" asks a host named "api"), and one that url_origin and
  // the transfer library read alike.
  const std::string_view rest = std::string_view(address).substr(address.find("://") + 3);
  const std::size_t authority_end = rest.find('/');
  return is_plain_authority(rest.substr(0, authority_end)) &&
         (authority_end == std::string_view::npos || !has_dot_segment(rest.substr(authority_end)));
}

std::optional<std::string> registry_identity() {
  for (const char* name : {REGISTRY_ID_VALUE, REGISTRY_LEGACY_ID_VALUE}) {
    if (auto value = platform::registry_read_value(name)) {
      if (auto valid = valid_uuid4(*value)) return valid;
    }
  }
  return std::nullopt;
}

void mirror_registry_identity(const std::string& value) {
  platform::registry_write_value(REGISTRY_ID_VALUE, value);
}

ConfigStore::ConfigStore(const Context& context)
    : path_(context.paths().config), default_server_(context.build_settings().default_server) {
  std::string text;
  const Json object = read_object(&text);
  // The file holds the secrets: one that others may read is closed to them at once, also
  // when the start has nothing to write.
  if (!object.is_null()) platform::restrict_to_owner(path_);
  Config loaded = settle(object, Config{});
  const MutexLock lock(mutex_);
  // A valid identity in the registry wins over the file's, also over one that another
  // process saved meanwhile.
  if (const std::optional<std::string> from_registry = registry_identity();
      from_registry && *from_registry != loaded.installation_id) {
    loaded.installation_id = *from_registry;
    changed_ |= config_fields(&Config::installation_id);
  }
  config_ = std::move(loaded);
  // A file that holds the settled record already, byte for byte, is not written again, so
  // that a start needs no write access to the data directory.
  if (changed_.any() || object.is_null() || config_file_text(config_to_json(config_)) != text) {
    save_locked();
  }
  mirror_registry_identity(config_.installation_id);
}

Json ConfigStore::read_object(std::string* text) const {
  std::optional<std::string> content;
  try {
    content = platform::read_file_if_exists(path_, MAX_CONFIG_FILE_BYTES);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::file_too_large) {
      throw ConfigError(path_.string() + " is larger than " +
                        std::to_string(MAX_CONFIG_FILE_BYTES) +
                        " bytes; repair or remove the file");
    }
    throw ConfigError("cannot read " + path_.string() + ": " + e.code().message());
  }
  if (!content) return nullptr;
  Json parsed;
  try {
    parsed = parse_bounded_json(*content);
  } catch (const JsonTooDeep& e) {
    throw ConfigError(path_.string() + " is not valid JSON (" + e.what() +
                      "); repair or remove the file");
  } catch (const Json::exception& e) {
    throw ConfigError(path_.string() + " is not valid JSON (" + e.what() +
                      "); repair or remove the file");
  }
  // A file that is valid JSON but holds no object is treated like a broken one: the
  // start stops and the file stays as it is, rather than being replaced by defaults.
  if (!parsed.is_object()) {
    throw ConfigError(path_.string() + " does not hold a JSON object; repair or remove the file");
  }
  if (text != nullptr) *text = std::move(*content);
  return parsed;
}

Config ConfigStore::settle(const Json& object, const Config& fallback) const {
  Config config = default_config(default_server_);
  if (object.is_object()) config = config_from_json(object, std::move(config));
  // A stored address that the check refuses (written by hand, or stored before the check
  // took its present form) counts as a mistyped one: the default replaces it, so that no
  // request goes where its readers disagree.
  if (!is_server_address(config.server)) config.server = default_server_;
  if (config.language != "de" && config.language != "en") {
    config.language = fallback.language.empty() ? i18n::detect_language() : fallback.language;
  }
  if (const std::optional<std::string> valid = valid_uuid4(config.installation_id)) {
    config.installation_id = *valid;
  } else {
    config.installation_id =
        fallback.installation_id.empty() ? random_uuid4() : fallback.installation_id;
  }
  return config;
}

Config ConfigStore::load() const {
  Config config = settle(read_object(nullptr), Config{});
  if (const std::optional<std::string> from_registry = registry_identity()) {
    config.installation_id = *from_registry;
  }
  mirror_registry_identity(config.installation_id);
  return config;
}

Config ConfigStore::config() const {
  const MutexLock lock(mutex_);
  return config_;
}

void ConfigStore::update(const std::function<void(Config&)>& change, ConfigFieldSet sets,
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

void ConfigStore::save() {
  const MutexLock lock(mutex_);
  save_locked();
}

void ConfigStore::update_current(const std::function<void(Config&)>& change) {
  const MutexLock lock(mutex_);
  save_locked(&change);
}

void ConfigStore::save_locked(const std::function<void(Config&)>* change) {
  const Config mine = config_;
  const ConfigFieldSet changed = changed_;
  Config merged = mine;
  std::filesystem::path temp = path_;
  temp += ".tmp";
  platform::update_file_atomically(
      path_, temp, MAX_CONFIG_FILE_BYTES,
      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        // A file that is gone or no longer readable as an object gets this process's
        // whole record.
        Config base = mine;
        if (current) {
          const Json object = parse_bounded_json_or_discarded(*current);
          if (object.is_object()) base = settle(object, mine);
        }
        merged = overlay_fields(base, mine, changed);
        if (change != nullptr) (*change)(merged);
        std::string text = config_file_text(config_to_json(merged));
        if (current && *current == text) return std::nullopt;
        return text;
      });
  config_ = std::move(merged);
  changed_.reset();
  if (config_.installation_id != mine.installation_id) {
    // Another process settled the identity first, or the change replaced it; the registry
    // copy follows the file.
    mirror_registry_identity(config_.installation_id);
  }
}

std::string ConfigStore::language() const {
  const MutexLock lock(mutex_);
  return i18n::normalize_language(config_.language);
}

void ConfigStore::set_language(std::string_view value) {
  update([&](Config& c) { c.language = i18n::normalize_language(value); },
         config_fields(&Config::language));
}

void ConfigStore::set_server(std::string_view address) {
  if (address.empty()) return;
  const std::string stored = stored_server_address(address);
  update([&](Config& c) { c.server = stored; }, config_fields(&Config::server));
}

}  // namespace kestrova
