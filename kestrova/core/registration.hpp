// Registration and the access fields that registration, poll and map-ticket replies carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrova/core/config.hpp"
#include "kestrova/core/json_forms.hpp"

namespace kestrova {

// The registration body: installation_id, client_secret (null when none is stored),
// version, platform, location_mode, location_cell.
Json registration_body(const Config& config, const std::string& platform_name);

// The largest config.json that a value from a server may lead to.
inline constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;

// Throws ReplyError ("reply_too_large") when `config` written out would be larger than
// MAX_CONFIG_BYTES.
void require_storable(const Config& config);

// Applies the access fields present in `reply` to `config`, in the order messages_10d,
// eligible, viewer_allowed, viewer_grace_until, participation_expires_at. When
// messages_10d cannot be converted, or the values kept as received would make config.json
// larger than MAX_CONFIG_BYTES, the failure passes on and `config` stays as it was.
void store_access(Config& config, const Json& reply);
// The fields that store_access sets from `reply`.
ConfigFieldSet access_fields_in(const Json& reply);

// What participation_text shows, before the catalogue fills it in.
struct ParticipationLine {
  std::string key;  // "eligible", "onboarding" or "onboarding_empty"
  std::int64_t count = 0;
  std::int64_t minutes = 0;
  std::string expires;  // display form; unused by "onboarding_empty"
};
ParticipationLine participation_line(const Config& config);

}  // namespace kestrova
