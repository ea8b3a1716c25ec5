// A save over a config.json that another process changed after this one read it:
// Client::update_config puts the fields this process changed over the file as it is now.
// The first three bytes of the input choose the changed fields (bit i of byte i / 8 for
// CONFIG_FIELDS[i]); the rest is what the other process left in config.json.
//
// The merged record must hold this process's value in each changed field and the file's
// value (as a start would settle it) in every other one, or this process's whole record when
// the file holds no JSON object; the file must then hold the merged record, read back as
// the same, and a second save must leave it as it is.
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/state/config.hpp"
#include "kestrova/core/state/files.hpp"
#include "kestrova/platform/platform.hpp"
#include "support.hpp"

using namespace kestrova;

namespace {

constexpr std::size_t kMaskBytes = 3;
static_assert(CONFIG_FIELDS.size() <= kMaskBytes * 8);

// What this process read at its start.
Config started_with() {
  Config config = default_config("http://127.0.0.1:9");
  config.installation_id = "a3c1e2f4-5b6d-4e8f-9a0b-1c2d3e4f5a6b";
  config.language = "de";
  return config;
}

// The values this process then sets, each other than at its start.
Config changed_to() {
  Config c = started_with();
  c.server = "http://127.0.0.1:8";
  c.installation_id = "0f6b4c2e-8a1d-4e3f-9b5a-7c6d5e4f3a2b";
  c.client_secret = "mine";
  c.location_mode = "browser";
  c.location_cell = "50.0,8.0";
  c.last_map_opened = 1714564800.25;
  c.next_poll_at = 1714564900;
  c.last_server_contact_at = "2024-05-01T12:00:00+00:00";
  c.pending_assignment = Json{{"lease_id", "m"}, {"lease_token", "t"}};
  c.last_update_check_date = "2024-05-02";
  c.last_update_notice_date = "2024-05-03";
  c.latest_version = "9.9.9";
  c.messages_10d = 12;
  c.eligible = true;
  c.viewer_allowed = false;
  c.viewer_grace_until = "2024-05-04T00:00:00Z";
  c.participation_expires_at = 17;
  c.language = "en";
  return c;
}

// Copies the fields of `fields` from `source` into `target`.
void take_fields(Config& target, const Config& source, const ConfigFieldSet& fields) {
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        ((fields[i] ? void(target.*(field.member) = source.*(field.member)) : void(), ++i), ...);
      },
      CONFIG_TABLE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConfigFieldSet fields;
  for (std::size_t i = 0; i < CONFIG_FIELDS.size(); ++i) {
    fields[i] = i / 8 < size && (data[i / 8] >> (i % 8) & 1) != 0;
  }
  const std::string_view theirs_text = fuzz::as_text(data, size).substr(std::min(size, kMaskBytes));

  const std::filesystem::path& path = fuzz::client().config_path();
  const Config start = started_with();
  fuzz::write_bytes(path, config_file_text(config_to_json(start)));
  Client process(fuzz::connections());
  fuzz::require(config_to_json(process.config()) == config_to_json(start),
                "the start does not read the record it was given");

  fuzz::write_bytes(path, theirs_text);
  std::optional<Json> theirs;  // the other process's record, as a start would settle it
  try {
    theirs = config_to_json(process.store().load());
  } catch (const ConfigError&) {
    // no JSON object: the save writes this process's whole record
  }

  const Config mine = changed_to();
  process.update_config([&](Config& c) { take_fields(c, mine, fields); }, fields);

  const Json merged = config_to_json(process.config());
  const Json mine_json = config_to_json(mine);
  const Json start_json = config_to_json(start);
  for (std::size_t i = 0; i < CONFIG_FIELDS.size(); ++i) {
    const std::string name(CONFIG_FIELDS[i]);
    const Json& value = merged[name];
    if (fields[i]) {
      fuzz::require(value == mine_json[name], "a changed field lost this process's value");
    } else if (!theirs) {
      fuzz::require(value == start_json[name], "over a broken file a field changed");
    } else if (name == "installation_id" || name == "language") {
      // A file without a valid one keeps this process's, where a start would make a new one.
      fuzz::require(value == (*theirs)[name] || value == start_json[name],
                    "the identity or the language is neither the file's nor this process's");
    } else {
      fuzz::require(value == (*theirs)[name], "an unchanged field lost the other process's value");
    }
  }

  const std::string written = platform::read_file(path, MAX_CONFIG_FILE_BYTES);
  fuzz::require(written == config_file_text(merged), "config.json does not hold the merged record");
  fuzz::require(config_to_json(process.store().load()) == merged,
                "config.json does not read back as the merged record");
  process.store().save();
  fuzz::require(platform::read_file(path, MAX_CONFIG_FILE_BYTES) == written,
                "a second save changed config.json");
  return 0;
}
