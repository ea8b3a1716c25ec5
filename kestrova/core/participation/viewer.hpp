// Access to the public status and the map.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/base/progress.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

inline constexpr double MAP_MIN_INTERVAL_SECONDS = 60;
inline constexpr std::size_t MAP_TICKET_MAX_LENGTH = 512;

// The public status as the server sends it. Throws AccessDeniedError (status_locked)
// without a request while viewer_allowed is false.
Json public_status(ConfigStore& store, const Context& context);

// Gets a map ticket (registering first when no secret is stored, which tells `progress` of a
// replaced identity), has the URL launcher open the map page with it and returns the address.
// At most one map per MAP_MIN_INTERVAL_SECONDS. Throws RefusalError (map_rate,
// map_token_invalid), AccessDeniedError (map_locked) or the request's failure.
std::string open_map(ConfigStore& store, const Context& context,
                     const ProgressListener& progress = {});

// A ticket reply member as text: a text unchanged, a number in its decimal form; absent,
// null, false, 0 and "" give "". Absent for values that are no text and no number (true,
// an array, an object), which cannot be a ticket.
std::optional<std::string> reply_text(const Json* value);

// The map ticket of a viewer-token reply, or absent when the reply has no usable one (empty,
// longer than 512 characters, or not a text or number).
std::optional<std::string> map_ticket(const Json& reply);

// The ticket's expiry as the map page gets it; "" when the reply has none.
std::string map_expiry(const Json& reply);

// The map page's address: the server without trailing "/", "/map.html" for "en" and
// "/karte.html" otherwise, "#" and the form-encoded pairs access and expires.
std::string map_address(std::string_view server, std::string_view language, std::string_view ticket,
                        std::string_view expiry);

}  // namespace kestrova
