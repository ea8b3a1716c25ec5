// One participation cycle: the poll request, the pending check assignment and its schedule,
// and the tray's contact line.
#pragma once

#include <cstdint>
#include <string>

#include "kestrova/core/base/progress.hpp"
#include "kestrova/core/state/config.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

inline constexpr double POLL_MIN_INTERVAL = 15;
inline constexpr double POLL_DEFAULT_INTERVAL = 60;
// The longest wait a server can ask for: one year (365 days), far beyond any pause a server
// means, so that every real value is honoured; a larger one is held at it.
inline constexpr double POLL_MAX_INTERVAL = 365.0 * 86400;
inline constexpr double PROBE_EARLY_START = 1;

// One participation cycle: the update check, registration when no secret is stored, the
// poll request, the pending assignment judged (expiry first, then the due time less one
// second) and carried out by run_probe, and next_poll_at. Returns the poll reply, with
// `probe_result` when a check ran. Every failure passes on unchanged; what changed in
// memory before it stays. Tells `progress` the steps "registered"; "assignment" with "due"
// in the display form (told once per lease); "checking"; "checked" with the history
// record's "status", "latency_ms", "http_status" and "error_class".
Json poll_cycle(ConfigStore& store, const Context& context, const ProgressListener& progress);

// Seconds since the epoch, with fraction, of an ISO 8601 text; without an offset the text
// is the computer's local time. Throws ReplyError for anything else.
double parse_time(const Json& value);

// The localised line about the last and the next server contact.
std::string contact_text(const ConfigStore& store, const Context& context);

// The poll body: the registration body's members, with the stored secret as it is.
Json poll_body(const Config& config, const std::string& platform_name);

// True when `reply` brings an assignment to take: a non-empty object whose lease_token is
// present and not empty. Throws ReplyError when `assignment` is present and not empty but
// no object.
bool takes_assignment(const Json& reply);

// Throws ReplyError ("malformed_reply") when `reply` brings an assignment whose lease_token
// is longer than MAX_SECRET_BYTES (registration.hpp).
void require_lease_token_size(const Json& reply);

// Seconds until the next poll: the reply's poll_after_seconds cut to a whole number (a text
// holding a whole number read as that number) and held within 15 and POLL_MAX_INTERVAL,
// 60 without it; a number of any size is held so, also one beyond 64 bits. Throws ReplyError
// only for a value that is no number (reply_whole_number).
double poll_interval(const Json& reply);

// How long `run` waits before its next poll: next_poll_at - now held within 15 and
// POLL_MAX_INTERVAL, whatever config.json holds.
double poll_wait(double next_poll_at, double now);

// Whole seconds from `now` to `next_poll_at`, ties to the even neighbour, never below 0.
std::int64_t seconds_until(double next_poll_at, double now);

}  // namespace kestrova
