/*
 * Turns a status reply, or the lock, into a TrayStatus and turns that value into menu lines, a
 * server mark and a dot colour. The two apply functions write only the server, the list's state
 * and the counts; the participation, contact and update lines pass through as the caller stored
 * them. The rendering functions read the status without changing it and take no lock, so the
 * caller passes a value that no other thread is changing.
 */
#include "kestrova/tray/tray_status.hpp"

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/core/state/json_values.hpp"
#include "kestrova/tray/icon.hpp"

namespace kestrova::tray {

void apply_status_reply(TrayStatus& status, const Json& reply) {
  if (!reply.is_object())
    throw ReplyError(FailureKind::not_object, "the status reply is no JSON object");
  // A missing key reads as JSON null, so json_truth and reply_count decide what absence means.
  const auto field = [&](const char* key) {
    auto it = reply.find(key);
    return it == reply.end() ? Json() : *it;
  };
  // A string is taken without its JSON quotes, since dump() would give "up" with them and match
  // nothing below. Any other type is dumped, so the number 5 becomes the text 5 and ends as
  // unknown.
  const auto state = reply.find("status");
  const std::string text = state == reply.end() ? "unknown"
                           : state->is_string() ? state->get<std::string>()
                                                : state->dump();
  const bool disagreement = json_truth(field("regional_disagreement"));
  TrayStatus::Counts counts;
  counts.stations = reply_count(field("reporting_stations"));
  counts.providers = reply_count(field("reporting_providers"));
  counts.up = reply_count(field("up_stations"));
  counts.down = reply_count(field("down_stations"));

  // Writing starts only here, after every call that can throw, so a bad count cannot leave a
  // half-changed status.
  status.server = TrayStatus::Server::up;
  // Disagreement outranks the text: status "up" with a true regional_disagreement gives mixed.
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
      // Tested before the station count, so a mixed reply with 0 stations still shows its up and
      // down numbers.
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
      // Only an absent line gives the checking text; an empty string is shown as it is.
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
  // The list's state may be left from an earlier reply, so it counts only while the server is up.
  // Locked and loading fall to grey below.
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

}  // namespace kestrova::tray
