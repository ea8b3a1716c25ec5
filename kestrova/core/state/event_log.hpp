// The event log, client.log.jsonl: one JSON line per event, for the diagnostics package.
#pragma once

#include <string_view>

#include "kestrova/core/state/context.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// Appends {"time", "event", fields...} to the event log, every secret member left out.
// Throws std::system_error when the log cannot be written.
void log_event(const Context& context, std::string_view event, const Json& fields = Json::object());

}  // namespace kestrova
