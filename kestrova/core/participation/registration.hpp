// Registration and the access fields that registration, poll and map-ticket replies carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kestrova/core/base/progress.hpp"
#include "kestrova/core/state/config.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// The registration body: installation_id, client_secret (null when none is stored),
// version, platform, location_mode, location_cell.
Json registration_body(const Config& config, const std::string& platform_name);

// The longest client secret and lease token taken from a reply: 1 KiB, in bytes of the text
// (of the compact JSON text for a token that is no text). Real ones are a few dozen bytes;
// config.json keeps them and every poll and report sends them, so a longer one would slow
// every later exchange and save.
inline constexpr std::size_t MAX_SECRET_BYTES = 1024;

// Throws ReplyError ("reply_too_large") when `config` written out would be larger than
// MAX_CONFIG_BYTES (config_store.hpp).
void require_storable(const Config& config);

// Throws ReplyError ("malformed_reply") naming the member `name` when `value` is longer than
// MAX_SECRET_BYTES.
void require_secret_size(std::string_view name, const Json& value);

// Applies the access fields present in `reply` to `config`, in the order messages_10d,
// eligible, viewer_allowed, viewer_grace_until, participation_expires_at. When
// messages_10d cannot be converted, or the values kept as received would make config.json
// larger than MAX_CONFIG_BYTES, the failure passes on and `config` stays as it was.
void store_access(Config& config, const Json& reply);
// The fields that store_access sets from `reply`.
ConfigFieldSet access_fields_in(const Json& reply);

// Applies a registration reply to `config`: its client_secret when that is a non-empty text,
// then the access fields (store_access). A secret longer than MAX_SECRET_BYTES, or a record
// that would grow past MAX_CONFIG_BYTES, throws and changes nothing; a messages_10d that
// cannot be converted throws with the new secret set, so that the next save keeps it.
void store_registration(Config& config, const Json& reply);

// The mark of the identity made by the last replacement, in the data directory: one JSON line
// {"installation_id", "replaced_at"} (the stored timestamp form), replaced whole; removed when
// that identity has registered.
inline constexpr const char* IDENTITY_REPLACED_FILE = "identity-replaced";

// How long an identity made by a replacement is kept while the server refuses it without a
// secret: a day. A server that refuses every registration so makes one identity a day, not
// one a poll; and an identity whose registration the server took but whose reply was lost
// (cut by a stop, a time-out) is not kept for good.
inline constexpr double IDENTITY_REPLACEMENT_REST_SECONDS = 24.0 * 60 * 60;

// Registers the installation (also when a secret is stored), keeps a secret the reply
// brings, applies its access fields, saves, logs `registered` and returns the reply.
// A registration without a secret that the server refuses with 401 (it knows the identity,
// whose secret is lost) gets a fresh identity (replace_identity), tells `progress` the step
// "identity_replaced" (with "previous_installation_id" and "installation_id") and is sent
// once more. When replace_identity keeps the identity, the refusal passes on.
Json register_installation(ConfigStore& store, const Context& context,
                           const ProgressListener& progress = {});

// What replace_identity did.
enum class IdentityReplacement {
  replaced,    // a fresh identity is stored
  taken_over,  // config.json or another thread holds another identity, or a secret for it
  kept,        // made by a replacement and not registered since: kept, and refused
};

// Replaces the identity `refused` by a fresh one without a secret: saved, mirrored to the
// registry copy on Windows, marked in IDENTITY_REPLACED_FILE and logged as
// `identity_replaced`. When config.json or another thread holds a different identity by now,
// or a secret for this one, that is kept instead. An identity that the mark names as made by a
// replacement less than IDENTITY_REPLACEMENT_REST_SECONDS ago is kept as well, so that a
// server refusing every registration makes no new identity at every retry. Decided under the
// data directory's lock: processes refused at once replace it once. Throws std::system_error
// when the mark cannot be written or config.json cannot be read or written (the identity
// stays then); a mark that cannot be read counts as none.
IdentityReplacement replace_identity(ConfigStore& store, const Context& context,
                                     const std::string& refused);

// Applies the access fields of `reply` to the store's record in memory (store_access); the
// caller saves. Throws ReplyError when messages_10d cannot be converted or the record would
// grow too large (nothing changes then).
void store_access_later(ConfigStore& store, const Json& reply);

// Runs `storing`; a ReplyError "reply_too_large" or "malformed_reply" from it (a value past
// one of the bounds of what is stored) is written as a `server_error` event for `path`
// before it passes on.
void refused_if_too_large(const Context& context, std::string_view path,
                          const std::function<void()>& storing);

// The localised participation line of the tray.
std::string participation_text(const ConfigStore& store);

// What participation_text shows, before the catalogue fills it in.
struct ParticipationLine {
  std::string key;  // "eligible", "onboarding" or "onboarding_empty"
  std::int64_t count = 0;
  std::int64_t minutes = 0;
  std::string expires;  // display form; unused by "onboarding_empty"
};
ParticipationLine participation_line(const Config& config);

}  // namespace kestrova
