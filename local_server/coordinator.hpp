// The rules of the local coordination server, free of HTTP: registration, presence messages
// and access, assignments with signed lease tokens, reports, the public status and map
// tickets. Every call takes the request body as received and the current time; a refused
// request changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "kestrova/text/json_forms.hpp"
#include "local_server/signing.hpp"

namespace kestrova::local_server {

using Seconds = std::int64_t;  // wall-clock seconds since the Unix epoch

inline constexpr std::size_t MAX_BODY_BYTES = 16384;
inline constexpr Seconds PRESENCE_WINDOW = 10 * 24 * 3600;  // presence messages count ten days
inline constexpr Seconds PRESENCE_SPACING = 60;             // at most one counted a minute
inline constexpr int ELIGIBLE_MESSAGES = 10;
inline constexpr Seconds GRACE_PERIOD = 24 * 3600;     // viewing allowed on the first day
inline constexpr Seconds ASSIGNMENT_SPACING = 5 * 60;  // one check per client in five minutes
inline constexpr Seconds LEASE_LIFETIME = 10 * 60;     // from due time to expiry
inline constexpr Seconds EARLY_REPORT = 5;             // a report may come this early
inline constexpr Seconds TICKET_LIFETIME = 10 * 60;
inline constexpr Seconds TICKET_SPACING = 60;
inline constexpr Seconds REPORT_FRESHNESS = 60 * 60;  // older reports leave the status
inline constexpr std::size_t MAX_INSTALLATIONS = 100000;

struct Settings {
  std::string key;                              // HMAC key of lease tokens and map tickets
  Seconds poll_after_seconds = 60;              // interval handed to the clients
  Seconds due_delay_seconds = 120;              // from handing out an assignment to its due time
  std::string latest_version = build::VERSION;  // named by versions.txt
};

// An answer to one request: the HTTP status, the JSON body and whether the state changed.
struct Answer {
  int status = 200;
  Json body;
  bool changed = false;
};

// "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_time(Seconds when);

class Coordinator {
 public:
  explicit Coordinator(Settings settings);

  Answer register_(std::string_view body, Seconds now);
  Answer poll(std::string_view body, Seconds now);
  // `provider` names the network the report came from (see provider_of).
  Answer report(std::string_view body, const std::string& provider, Seconds now);
  Answer status(Seconds now) const;
  Answer viewer_token(std::string_view body, Seconds now);
  // The status and the reporting cells, for the holder of a valid map ticket.
  Answer map_data(std::string_view ticket, Seconds now) const;
  std::string versions_text() const;

  // The whole state as JSON (secrets only as hashes), and its reading back. restore checks
  // the type and range of every value (times from 0 to the end of the year 9999, texts no
  // longer than the requests may bring, counts no larger than the rules make), throws
  // std::runtime_error naming the first value that fails, and then leaves the current state
  // as it was.
  Json state() const;
  void restore(const Json& state);

  const Settings& settings() const { return settings_; }

 private:
  struct Lease {
    std::string id;
    std::string token;
    Seconds due_at = 0;
    Seconds expires_at = 0;
  };
  struct Installation {
    std::string secret_hash;
    Seconds first_seen = 0;
    std::vector<Seconds> messages;  // counted presence messages, oldest first
    std::optional<Seconds> last_assignment_at;
    std::optional<Lease> lease;  // handed out, neither reported nor expired
    std::optional<Seconds> last_ticket_at;
    std::string version, platform, location_mode;
    std::optional<std::string> location_cell;
  };
  struct StationReport {
    std::string status;
    std::string provider;
    std::optional<std::string> location_cell;
    std::string checked_at;
    Seconds received_at = 0;
  };

  Installation& authenticate(const std::string& id, const std::string& secret);
  Json access_fields(const Installation& installation, Seconds now) const;
  Json status_body(Seconds now) const;
  void forget_expired(Seconds now);
  // The parts of restore, each read whole before the next and none kept on a refusal.
  static std::map<std::string, Installation> restored_installations(const Json& state);
  static Installation restored_installation(const Json& value, const std::string& at);
  static std::map<std::string, Seconds> restored_used_leases(const Json& state);
  static std::map<std::string, StationReport> restored_reports(const Json& state);

  Settings settings_;
  Signer signer_;
  std::map<std::string, Installation> installations_;
  std::map<std::string, Seconds> used_leases_;    // lease id -> its expiry
  std::map<std::string, StationReport> reports_;  // installation id -> latest report
};

// The network a client address belongs to, as the status counts providers: the /24 of an
// IPv4 address, the /48 of an IPv6 address.
std::string provider_of(const std::string& address);

}  // namespace kestrova::local_server
