// The NEOCP check: one download of the list, its judgement and duration, the report to the
// coordination server and the history record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/base/failure_kind.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

inline constexpr std::size_t PROBE_READ_LIMIT = 2000001;
inline constexpr std::size_t PROBE_LARGEST_FILE = 2000000;
inline constexpr std::size_t PROBE_MARKUP_WINDOW = 512;
inline constexpr std::size_t PROBE_DETAIL_LIMIT = 500;
inline constexpr const char* PROBE_INVALID_DETAIL =
    "HTTP-Antwort enthält keine plausible neocp.txt-Datei";

// The User-Agent of a check: user_agent() (request.hpp), then " (+DEFAULT_SERVER)".
std::string probe_user_agent(std::string_view default_server);

// True when the first bytes of a body, ASCII letters lowered, hold "<html".
bool has_html_marker(std::string_view window);

// Milliseconds, rounded to the nearest whole number with ties to the even neighbour.
std::int64_t round_milliseconds(double seconds);

// What one download found, in the report's terms.
struct ProbeOutcome {
  bool up = false;
  std::optional<int> http_status;
  std::int64_t bytes = 0;
  std::optional<std::string> content_sha256;
  std::optional<FailureKind> error_class;
  std::string error_detail;    // empty: none
  double library_seconds = 0;  // the transfer library's own total time, for comparison
};

// Downloads `url` once and judges it: GET with the given User-Agent and
// "Accept-Encoding: identity", the body hashed as it arrives and read up to the read limit.
// Every failure of the download is an outcome; only Interrupted is thrown. `timeout` bounds
// connecting and each wait for data, `deadline` the whole download (a "timeout" row).
ProbeOutcome download_and_judge(const std::string& url, const std::string& user_agent,
                                std::chrono::seconds timeout,
                                std::chrono::seconds deadline = std::chrono::seconds(300));

// The report body of an outcome.
Json probe_report(const Json& assignment, const std::string& installation_id,
                  const std::string& client_secret, const ProbeOutcome& outcome,
                  const std::string& checked_at, std::int64_t latency_ms,
                  const std::optional<std::string>& location_cell);

// The history record: the report with the reply, without a secret member at any depth.
Json history_record(const Json& report, const Json& server_response);

// Downloads the NEOCP list once, reports the outcome to /api/v1/report, appends the
// history record to history.jsonl, logs `probe` and returns the record. A failed download
// is an outcome; only a report that cannot be delivered or stored fails (Interrupted
// during the download leaves nothing behind).
Json run_probe(ConfigStore& store, const Context& context, const Json& assignment);

}  // namespace kestrova
