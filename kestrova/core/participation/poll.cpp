#include "kestrova/core/participation/poll.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/core/participation/registration.hpp"
#include "kestrova/core/state/json_values.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/timestamps.hpp"

namespace kestrova {
namespace {

// One of the pending assignment's times, read afresh.
double assignment_time(const Json& assignment, const char* key) {
  const auto it = assignment.find(key);
  if (it == assignment.end()) {
    throw ReplyError(FailureKind::invalid_assignment,
                     std::string("The pending check assignment has no ") + key);
  }
  return Client::_parse_time(*it);
}

}  // namespace

Json poll_body(const Config& config, const std::string& platform_name) {
  Json body = registration_body(config, platform_name);
  body["client_secret"] = config.client_secret;
  return body;
}

bool takes_assignment(const Json& reply) {
  const auto it = reply.find("assignment");
  if (it == reply.end() || !json_truth(*it)) return false;
  if (!it->is_object()) {
    throw ReplyError(
        FailureKind::invalid_assignment,
        "The server sent an assignment that is no JSON object: " + to_request_body(*it));
  }
  const auto token = it->find("lease_token");
  return token != it->end() && json_truth(*token);
}

void require_lease_token_size(const Json& reply) {
  const auto it = reply.find("assignment");
  if (it == reply.end() || !it->is_object()) return;
  if (const auto token = it->find("lease_token"); token != it->end()) {
    require_secret_size("lease_token", *token);
  }
}

double poll_interval(const Json& reply) {
  const auto it = reply.find("poll_after_seconds");
  if (it == reply.end()) return POLL_DEFAULT_INTERVAL;
  const std::optional<std::int64_t> seconds = reply_whole_number(*it);
  if (!seconds) {
    throw ReplyError(FailureKind::invalid_poll_after_seconds,
                     "The server sent a poll_after_seconds value that is no whole number: " +
                         to_request_body(*it));
  }
  return std::clamp(static_cast<double>(*seconds), POLL_MIN_INTERVAL, POLL_MAX_INTERVAL);
}

double poll_wait(double next_poll_at, double now) {
  const double wait = next_poll_at - now;
  if (!(wait >= POLL_MIN_INTERVAL)) return POLL_MIN_INTERVAL;  // NaN included
  return std::min(wait, POLL_MAX_INTERVAL);
}

std::int64_t seconds_until(double next_poll_at, double now) {
  const double rounded = std::nearbyint(next_poll_at - now);  // ties to even
  if (!(rounded > 0)) return 0;                               // NaN included
  // Held below the largest 64-bit integer, beyond which the conversion is undefined.
  return static_cast<std::int64_t>(std::min(rounded, 9.0e18));
}

double Client::_parse_time(const Json& value) {
  if (!value.is_string()) {
    throw ReplyError(FailureKind::invalid_time,
                     "The time " + to_request_body(value) + " is no text");
  }
  const std::optional<double> seconds = parse_iso8601_local(value.get<std::string>());
  if (!seconds) {
    throw ReplyError(FailureKind::invalid_time,
                     "The time " + to_request_body(value) + " cannot be read");
  }
  return *seconds;
}

namespace {

// The display form of a moment in seconds since the epoch, worked out in whole seconds (the
// system clock's own nanoseconds end in the year 2262), held within the years 1 to 9999.
std::string due_text(double seconds) {
  const auto whole = static_cast<std::int64_t>(std::clamp(seconds, -62135596800.0, 253402300799.0));
  const std::chrono::sys_seconds moment{std::chrono::seconds(whole)};
  const auto day = std::chrono::floor<std::chrono::days>(moment);
  const std::chrono::year_month_day date{day};
  const std::int64_t of_day = (moment - day).count();
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d+00:00",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(of_day / 3600),
                static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
  return format_utc_timestamp(std::optional<std::string>(text));
}

}  // namespace

Json Client::poll() {
  check_update();
  if (config().client_secret.empty()) {
    register_();
    _progress("registered");
  }
  static constexpr std::string_view kPath = "/api/v1/poll";
  Json reply = _request(kPath, poll_body(config(), platform::system_name()));
  require_object(reply, kPath);
  // Checked before anything of the reply is stored.
  _refused_if_too_large(kPath, [&] { require_lease_token_size(reply); });
  _refused_if_too_large(kPath, [&] { _store_access(reply); });
  if (takes_assignment(reply)) {
    Config next = config();
    const Json earlier = next.pending_assignment;
    next.pending_assignment = reply["assignment"];
    _refused_if_too_large(kPath, [&] { require_storable(next); });
    set_pending_assignment(reply["assignment"]);
    // The server repeats an assignment in every poll until it is reported: told once.
    const Json& assignment = reply["assignment"];
    if (!earlier.is_object() ||
        earlier.value("lease_id", Json()) != assignment.value("lease_id", Json())) {
      Json fields = Json::object();
      try {
        fields["due"] = due_text(assignment_time(assignment, "due_at"));
      } catch (const ReplyError&) {
        fields["due"] = format_utc_timestamp(std::optional<std::string>());
      }
      _progress("assignment", fields);
    }
  }

  Json pending = config().pending_assignment;
  if (!pending.is_null()) {
    assignment_time(pending, "due_at");
    const double expires = assignment_time(pending, "expires_at");
    if (clock().wall_seconds() > expires) {
      set_pending_assignment(nullptr);
      pending = nullptr;
    }
  }
  if (!pending.is_null()) {
    const double due = assignment_time(pending, "due_at");
    if (clock().wall_seconds() >= due - PROBE_EARLY_START) {
      _progress("checking");
      reply["probe_result"] = probe(pending);
      Json fields = Json::object();
      for (const char* key : {"status", "latency_ms", "http_status", "error_class"}) {
        fields[key] = reply["probe_result"].value(key, Json());
      }
      _progress("checked", fields);
      set_pending_assignment(nullptr);
    }
  }

  const double now = clock().wall_seconds();
  const double next = now + poll_interval(reply);
  update_config([&](Config& c) { c.next_poll_at = next; }, config_fields({"next_poll_at"}));
  return reply;
}

void Client::set_pending_assignment(const Json& assignment) {
  // Kept in memory: the save at the end of the cycle, or an earlier one, writes it.
  update_config([&](Config& c) { c.pending_assignment = assignment; },
                config_fields({"pending_assignment"}), SaveMode::later);
}

std::string Client::contact_text() const {
  const Config c = config();
  return text("server_contact",
              {{"last", format_utc_timestamp(c.last_server_contact_at)},
               {"seconds", seconds_until(c.next_poll_at, clock().wall_seconds())}});
}

}  // namespace kestrova
