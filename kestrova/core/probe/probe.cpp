#include "kestrova/core/probe/probe.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "kestrova/core/base/crypto.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/core/state/files.hpp"
#include "kestrova/core/state/secrets.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json member_or_null(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() ? *it : Json(nullptr);
}

}  // namespace

std::string probe_user_agent(std::string_view default_server) {
  return user_agent() + " (+" + std::string(default_server) + ")";
}

bool has_html_marker(std::string_view window) {
  static constexpr std::string_view kMarker = "<html";
  if (window.size() < kMarker.size()) return false;
  for (std::size_t i = 0; i + kMarker.size() <= window.size(); ++i) {
    if (equals_ignoring_ascii_case(window.substr(i, kMarker.size()), kMarker)) return true;
  }
  return false;
}

std::int64_t round_milliseconds(double seconds) {
  return static_cast<std::int64_t>(std::nearbyint(seconds * 1000.0));  // default mode: ties to even
}

ProbeOutcome download_and_judge(const std::string& url, const std::string& user_agent,
                                std::chrono::seconds timeout, std::chrono::seconds deadline) {
  crypto::Sha256 hash;
  std::string window;
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", user_agent}, {"Accept-Encoding", "identity"}};
  request.timeout = timeout;
  request.deadline = deadline;
  request.read_limit = PROBE_READ_LIMIT;
  request.over_limit = http::OverLimit::keep_first;
  request.redirect_failure_is_answer = true;
  request.body_sink = [&](std::string_view bytes) {
    if (window.size() < PROBE_MARKUP_WINDOW) {
      window.append(bytes.substr(0, PROBE_MARKUP_WINDOW - window.size()));
    }
    hash.update(bytes);
  };

  ProbeOutcome outcome;
  http::Response response;
  try {
    response = http::perform(request);
  } catch (const NetworkError& failure) {
    if (failure.request_sent()) {
      outcome.error_class = failure.kind();
    } else {
      outcome.error_class = FailureKind::network_error;
    }
    outcome.error_detail = failure.what();
    return outcome;
  }

  if (!http::is_success(response.status)) {
    outcome.http_status = response.status;
    outcome.error_class = FailureKind::http_error;
    // The row names the reason after ": " also when the status line has none.
    outcome.error_detail = "HTTP Error " + std::to_string(response.status) + ": " + response.reason;
    return outcome;
  }
  outcome.library_seconds = response.library_seconds;
  outcome.http_status = response.status;
  outcome.bytes = static_cast<std::int64_t>(response.body_size);
  outcome.content_sha256 = hash.hex();
  outcome.up = response.status == 200 && response.body_size > 0 &&
               response.body_size <= PROBE_LARGEST_FILE && !has_html_marker(window);
  if (!outcome.up) {
    outcome.error_class = FailureKind::invalid_response;
    outcome.error_detail = PROBE_INVALID_DETAIL;
  }
  return outcome;
}

Json probe_report(const Json& assignment, const std::string& installation_id,
                  const std::string& client_secret, const ProbeOutcome& outcome,
                  const std::string& checked_at, std::int64_t latency_ms,
                  const std::optional<std::string>& location_cell) {
  const std::string detail = first_characters(outcome.error_detail, PROBE_DETAIL_LIMIT);
  Json report = Json::object();
  report["installation_id"] = installation_id;
  report["client_secret"] = client_secret;
  report["lease_id"] = member_or_null(assignment, "lease_id");
  report["lease_token"] = member_or_null(assignment, "lease_token");
  report["status"] = outcome.up ? "up" : "down";
  report["checked_at"] = checked_at;
  report["latency_ms"] = latency_ms;
  report["http_status"] = outcome.http_status ? Json(*outcome.http_status) : Json(nullptr);
  report["bytes"] = outcome.bytes;
  report["content_sha256"] = optional_json(outcome.content_sha256);
  report["error_class"] = outcome.up || !outcome.error_class
                              ? Json(nullptr)
                              : Json(failure_kind_name(*outcome.error_class));
  report["error_detail"] = outcome.up || detail.empty() ? Json(nullptr) : Json(detail);
  report["location_cell"] = optional_json(location_cell);
  return report;
}

Json history_record(const Json& report, const Json& server_response) {
  Json record = Json::object();
  for (const auto& [key, value] : report.items()) record[key] = value;
  record["server_response"] = server_response;
  remove_secrets(record);  // also where the server echoes them back
  return record;
}

Json run_probe(ConfigStore& store, const Context& context, const Json& assignment) {
  const Clock& clock = context.clock();
  const BuildSettings& settings = context.build_settings();
  const double start = clock.monotonic_seconds();
  const ProbeOutcome outcome =
      download_and_judge(settings.mpc_url, probe_user_agent(settings.default_server),
                         settings.probe_timeout, settings.probe_deadline);
  const double end = clock.monotonic_seconds();
  const std::string checked_at = utc_now(clock.wall_now());

  if (!assignment.is_object() || !assignment.contains("lease_id")) {
    throw Error("The check assignment has no lease_id; nothing was reported");
  }
  if (!assignment.contains("lease_token")) {
    throw Error("The check assignment has no lease_token; nothing was reported");
  }
  const Config c = store.config();
  const Json report = probe_report(assignment, c.installation_id, c.client_secret, outcome,
                                   checked_at, round_milliseconds(end - start), c.location_cell);
  const Json reply = server_request(store, context, "/api/v1/report", report);
  Json record = history_record(report, reply);
  append_jsonl(context.paths().history, record);

  const Json& written = record;
  Json fields = Json::object();
  fields["status"] = written["status"];
  fields["latency_ms"] = written["latency_ms"];
  fields["http_status"] = written["http_status"];
  fields["error"] = written["error_class"];
  log_event(context, "probe", fields);
  return record;
}

}  // namespace kestrova
