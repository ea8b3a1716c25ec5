// The timestamp readers: stored and server times in UTC and local time, and the display form
// of any value the server or config.json hands over.
#include <cstdlib>
#include <ctime>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/poll.hpp"
#include "kestrova/text/timestamps.hpp"
#include "support.hpp"

using namespace kestrova;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with summer time, so that local times fall into gaps and overlaps.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  parse_iso8601(text);
  parse_iso8601_local(text);
  format_utc_timestamp(std::optional<std::string>(text));
  try {
    parse_time(Json(text));
  } catch (const ReplyError&) {
  }
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) format_utc_timestamp(value);
  return 0;
}
