#include "kestrova/core/state/event_log.hpp"

#include <string>

#include "kestrova/core/state/files.hpp"
#include "kestrova/core/state/secrets.hpp"
#include "kestrova/text/timestamps.hpp"

namespace kestrova {

void log_event(const Context& context, std::string_view event, const Json& fields) {
  Json record = Json::object();
  record["time"] = utc_now(context.clock().wall_now());
  record["event"] = std::string(event);
  for (const auto& [key, value] : fields.items()) record[key] = value;
  remove_secrets(record);
  append_jsonl(context.paths().log, record);
}

}  // namespace kestrova
