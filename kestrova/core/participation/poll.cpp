#include "kestrova/core/participation/poll.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/registration.hpp"
#include "kestrova/core/participation/update_check.hpp"
#include "kestrova/core/probe/probe.hpp"
#include "kestrova/core/state/json_values.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/i18n/catalogue.hpp"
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
  return parse_time(*it);
}

// Sets the pending assignment in memory: the save at the end of the cycle, or an earlier
// one, writes it.
void set_pending_assignment(ConfigStore& store, const Json& assignment) {
  store.update([&](Config& c) { c.pending_assignment = assignment; },
               config_fields(&Config::pending_assignment), ConfigStore::SaveMode::later);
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

double parse_time(const Json& value) {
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

Json poll_cycle(ConfigStore& store, const Context& context, const ProgressListener& progress) {
  check_update(store, context);
  if (store.config().client_secret.empty()) {
    register_installation(store, context, progress);
    report_progress(progress, ProgressKind::registered);
  }
  static constexpr std::string_view kPath = "/api/v1/poll";
  Json reply =
      server_request(store, context, kPath, poll_body(store.config(), platform::system_name()));
  require_object(reply, kPath);
  // Checked before anything of the reply is stored.
  refused_if_too_large(context, kPath, [&] { require_lease_token_size(reply); });
  refused_if_too_large(context, kPath, [&] { store_access_later(store, reply); });
  if (takes_assignment(reply)) {
    Config next = store.config();
    const Json earlier = next.pending_assignment;
    next.pending_assignment = reply["assignment"];
    refused_if_too_large(context, kPath, [&] { require_storable(next); });
    set_pending_assignment(store, reply["assignment"]);
    // The server repeats an assignment in every poll until it is reported: told once.
    const Json& assignment = reply["assignment"];
    if (!earlier.is_object() ||
        earlier.value("lease_id", Json()) != assignment.value("lease_id", Json())) {
      Json fields = Json::object();
      try {
        fields["due"] = format_utc_seconds(assignment_time(assignment, "due_at"));
      } catch (const ReplyError&) {
        fields["due"] = format_utc_timestamp(std::optional<std::string>());
      }
      report_progress(progress, ProgressKind::assignment, fields);
    }
  }

  Json pending = store.config().pending_assignment;
  if (!pending.is_null()) {
    assignment_time(pending, "due_at");
    const double expires = assignment_time(pending, "expires_at");
    if (context.clock().wall_seconds() > expires) {
      set_pending_assignment(store, nullptr);
      pending = nullptr;
    }
  }
  if (!pending.is_null()) {
    const double due = assignment_time(pending, "due_at");
    if (context.clock().wall_seconds() >= due - PROBE_EARLY_START) {
      report_progress(progress, ProgressKind::checking);
      reply["probe_result"] = run_probe(store, context, pending);
      Json fields = Json::object();
      for (const char* key : {"status", "latency_ms", "http_status", "error_class"}) {
        fields[key] = reply["probe_result"].value(key, Json());
      }
      report_progress(progress, ProgressKind::checked, fields);
      set_pending_assignment(store, nullptr);
    }
  }

  const double now = context.clock().wall_seconds();
  const double next = now + poll_interval(reply);
  store.update([&](Config& c) { c.next_poll_at = next; }, config_fields(&Config::next_poll_at));
  return reply;
}

std::string contact_text(const ConfigStore& store, const Context& context) {
  const Config c = store.config();
  return i18n::tr(store.language(), "server_contact",
                  {{"last", format_utc_timestamp(c.last_server_contact_at)},
                   {"seconds", seconds_until(c.next_poll_at, context.clock().wall_seconds())}});
}

}  // namespace kestrova
