// The tray's status as values, and the texts, hover text and colour rendered from them. The
// tray keeps a TrayStatus and renders it each time it is shown, in the language of that
// moment; nothing here compares texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {
class Client;
}

namespace kestrova::tray {

// What the tray knows of the coordination server and the list's reachability.
struct TrayStatus {
  // Whether the last status request reached the coordination server.
  enum class Server { unknown, up, down };
  // The list's state as the last status reply (or the lock) had it.
  enum class Mpc { loading, up, down, unknown, mixed, locked };
  // The counts of the last status reply; all 0 before the first and while locked.
  struct Counts {
    std::int64_t stations = 0;
    std::int64_t providers = 0;
    std::int64_t up = 0;
    std::int64_t down = 0;
  };

  Server server = Server::unknown;
  Mpc mpc = Mpc::loading;
  Counts counts;
  // The Client's own lines, as they were when last renewed. Without a participation line
  // yet, the tray says that it is checking.
  std::optional<std::string> participation;
  std::string contact;
  std::string update;
};

// The status lines at the top of the tray's menu, in their order.
enum class TrayLine { server, mpc, quality, progress, contact, update };

// `status` after a good status reply: the server is up, the list's state and the counts
// come from the reply. Throws ReplyError for a reply that is no object or a count that is
// none (reply_count, json_values.hpp); `status` is unchanged then.
void apply_status_reply(TrayStatus& status, const Json& reply);

// The status while the viewer is locked: the server up when it was ever reached, else
// unknown; the list's state locked, no counts.
void apply_locked(TrayStatus& status, bool server_ever_reached);

// One line of the menu in the Client's current language.
std::string render_line(const TrayStatus& status, TrayLine line, const Client& client);

// "Server ✓", "Server ✕" or "Server …".
std::string server_mark(const TrayStatus& status);

// The icon's dot: green, red or yellow (regional disagreement) while the server answers,
// grey otherwise.
std::string_view status_color(const TrayStatus& status);

}  // namespace kestrova::tray
