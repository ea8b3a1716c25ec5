#include "kestrova/tray/tray_status.hpp"

#include <cmath>
#include <cstdint>

#include "kestrova/core/client.hpp"
#include "kestrova/core/errors.hpp"
#include "kestrova/core/registration.hpp"
#include "kestrova/core/utf8.hpp"
#include "kestrova/tray/icon.hpp"

namespace kestrova::tray {

void apply_status_reply(TrayStatus& status, const Json& reply) {
  if (!reply.is_object()) throw ReplyError("not_object", "the status reply is no JSON object");
  const auto field = [&](const char* key) {
    auto it = reply.find(key);
    return it == reply.end() ? Json() : *it;
  };
  const auto state = reply.find("status");
  const std::string text = state == reply.end() ? "unknown"
                           : state->is_string() ? state->get<std::string>()
                                                : state->dump();
  const bool disagreement = json_truth(field("regional_disagreement"));
  TrayStatus::Counts counts;
  counts.stations = status_count(field("reporting_stations"));
  counts.providers = status_count(field("reporting_providers"));
  counts.up = status_count(field("up_stations"));
  counts.down = status_count(field("down_stations"));

  status.server = TrayStatus::Server::up;
  status.mpc = disagreement     ? TrayStatus::Mpc::mixed
               : text == "up"   ? TrayStatus::Mpc::up
               : text == "down" ? TrayStatus::Mpc::down
                                : TrayStatus::Mpc::unknown;
  status.counts = counts;
}

void apply_locked(TrayStatus& status, bool server_ever_reached) {
  status.server = server_ever_reached ? TrayStatus::Server::up : TrayStatus::Server::unknown;
  status.mpc = TrayStatus::Mpc::locked;
  status.counts = {};
}

std::string render_line(const TrayStatus& status, TrayLine line, const Client& client) {
  switch (line) {
    case TrayLine::server:
      switch (status.server) {
        case TrayStatus::Server::up:
          return client.text("server_up");
        case TrayStatus::Server::down:
          return client.text("server_down");
        case TrayStatus::Server::unknown:
          break;
      }
      return client.text("server_unknown");
    case TrayLine::mpc:
      switch (status.mpc) {
        case TrayStatus::Mpc::up:
          return client.text("mpc_up");
        case TrayStatus::Mpc::down:
          return client.text("mpc_down");
        case TrayStatus::Mpc::unknown:
          return client.text("mpc_unknown");
        case TrayStatus::Mpc::mixed:
          return client.text("mpc_mixed");
        case TrayStatus::Mpc::locked:
          return client.text("access_locked");
        case TrayStatus::Mpc::loading:
          break;
      }
      return client.text("loading");
    case TrayLine::quality: {
      const TrayStatus::Counts& n = status.counts;
      if (status.mpc == TrayStatus::Mpc::mixed) {
        return client.text("quality_mixed",
                           {{"up", n.up}, {"down", n.down}, {"providers", n.providers}});
      }
      if (n.stations > 0) {
        return client.text("quality_summary",
                           {{"stations", n.stations}, {"providers", n.providers}});
      }
      return client.text("quality_none");
    }
    case TrayLine::progress:
      return status.participation ? *status.participation : client.text("participation_check");
    case TrayLine::contact:
      return status.contact;
    case TrayLine::update:
      return status.update;
  }
  return {};
}

std::string server_mark(const TrayStatus& status) {
  switch (status.server) {
    case TrayStatus::Server::up:
      return "Server \u2713";
    case TrayStatus::Server::down:
      return "Server \u2715";
    case TrayStatus::Server::unknown:
      break;
  }
  return "Server \u2026";
}

std::string_view status_color(const TrayStatus& status) {
  if (status.server != TrayStatus::Server::up) return COLOR_GREY;
  switch (status.mpc) {
    case TrayStatus::Mpc::mixed:
      return COLOR_YELLOW;
    case TrayStatus::Mpc::up:
      return COLOR_GREEN;
    case TrayStatus::Mpc::down:
      return COLOR_RED;
    default:
      return COLOR_GREY;
  }
}

std::int64_t status_count(const Json& value) {
  std::int64_t count = 0;
  if (value.is_null()) {
    count = 0;
  } else if (value.is_boolean()) {
    count = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    count = n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    count = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) throw ReplyError("not_count", "count is not a finite number");
    count = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(d);
  } else if (value.is_string()) {
    const std::string& raw = value.get_ref<const std::string&>();
    const std::u32string decoded = decode_utf8_lossy(raw);
    const std::u32string_view text = trim_white_space(decoded);
    if (!raw.empty()) {
      std::size_t i = 0;
      bool negative = false;
      if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) negative = text[i++] == U'-';
      if (i == text.size()) throw ReplyError("not_count", "count is not a whole number: " + raw);
      std::int64_t n = 0;
      for (; i < text.size(); ++i) {
        if (text[i] < U'0' || text[i] > U'9') {
          throw ReplyError("not_count", "count is not a whole number: " + raw);
        }
        if (n < INT64_MAX / 10) n = n * 10 + static_cast<std::int64_t>(text[i] - U'0');
      }
      count = negative ? -n : n;
    }
  } else if (value.empty()) {  // an empty list or object
    count = 0;
  } else {
    throw ReplyError("not_count", "count is not a number: " + value.dump());
  }
  return count < 0 ? 0 : count;
}

}  // namespace kestrova::tray
