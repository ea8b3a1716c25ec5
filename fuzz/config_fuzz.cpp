// config.json as the start reads it, then what the programs make of the record: its saved
// form (which must read back as the same record), the tray's lines and the update check.
#include <limits>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/poll.hpp"
#include "kestrova/core/participation/registration.hpp"
#include "kestrova/core/participation/update_check.hpp"
#include "kestrova/core/state/config.hpp"
#include "kestrova/text/timestamps.hpp"
#include "support.hpp"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Client& client = fuzz::client();
  fuzz::write_bytes(client.config_path(), fuzz::as_text(data, size));
  Config config;
  try {
    config = client.store().load();
  } catch (const ConfigError&) {
    return 0;  // the start stops with the file named
  }

  const std::string saved = to_config_json(config_to_json(config));
  const Config again = config_from_json(Json::parse(saved), default_config("x"));
  fuzz::require(to_config_json(config_to_json(again)) == saved,
                "the saved configuration does not read back as the same record");

  participation_line(config);
  format_utc_timestamp(config.last_server_contact_at);
  seconds_until(config.next_poll_at, 1.7e9);
  if (config.latest_version) is_newer_version(*config.latest_version);
  if (!config.pending_assignment.is_null()) {
    for (const char* key : {"due_at", "expires_at"}) {
      if (const auto it = config.pending_assignment.find(key);
          it != config.pending_assignment.end()) {
        try {
          parse_time(*it);
        } catch (const ReplyError&) {
        }
      }
    }
  }
  return 0;
}
