#include "local_server/coordinator.hpp"

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>

#include "kestrova/core/state/uuid.hpp"
#include "kestrova/text/json_limits.hpp"

namespace kestrova::local_server {
namespace {

// A refusal: thrown by the checks, which all run before anything changes.
struct Refusal {
  int status;
  std::string error;
  std::string message;
};

Answer refused(const Refusal& r) {
  return Answer{r.status, Json{{"error", r.error}, {"message", r.message}}, false};
}

Json parse_object(std::string_view body) {
  if (body.size() > MAX_BODY_BYTES) {
    throw Refusal{413, "body_too_large", "the request body is larger than 16384 bytes"};
  }
  Json value;
  try {
    value = parse_bounded_json(body);
  } catch (const std::exception&) {  // no JSON, or nested too deep
    throw Refusal{400, "malformed_json", "the request body is no JSON text in UTF-8"};
  }
  if (!value.is_object()) throw Refusal{400, "not_object", "the request body is no JSON object"};
  return value;
}

const Json& member(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end()) {
    throw Refusal{400, "missing_member", std::string("the body lacks \"") + name + "\""};
  }
  return *it;
}

[[noreturn]] void wrong(const char* name, const char* what) {
  throw Refusal{400, "invalid_member", std::string("\"") + name + "\" must be " + what};
}

std::string text(const Json& body, const char* name, std::size_t max_length) {
  const Json& v = member(body, name);
  if (!v.is_string() || v.get_ref<const std::string&>().size() > max_length) {
    wrong(name, ("a text of at most " + std::to_string(max_length) + " bytes").c_str());
  }
  return v.get<std::string>();
}

std::optional<std::string> text_or_null(const Json& body, const char* name,
                                        std::size_t max_length) {
  if (member(body, name).is_null()) return std::nullopt;
  const Json& v = member(body, name);
  if (!v.is_string() || v.get_ref<const std::string&>().size() > max_length) {
    wrong(name, ("a text of at most " + std::to_string(max_length) + " bytes, or null").c_str());
  }
  return v.get<std::string>();
}

std::optional<std::int64_t> whole_number(const Json& body, const char* name, std::int64_t low,
                                         std::int64_t high, bool nullable) {
  const Json& v = member(body, name);
  if (nullable && v.is_null()) return std::nullopt;
  if (!v.is_number_integer()) wrong(name, "a whole number");
  const std::int64_t n = v.is_number_unsigned()
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   v.get<std::uint64_t>(), static_cast<std::uint64_t>(high) + 1))
                             : v.get<std::int64_t>();
  if (n < low || n > high) {
    wrong(name, ("between " + std::to_string(low) + " and " + std::to_string(high)).c_str());
  }
  return n;
}

std::string installation_id(const Json& body) {
  const std::string given = text(body, "installation_id", 64);
  const auto canonical = valid_uuid4(given);
  if (!canonical || *canonical != given) wrong("installation_id", "a version-4 UUID");
  return *canonical;
}

// The members that registration and poll share.
struct Presence {
  std::string installation_id;
  std::optional<std::string> client_secret;
  std::string version, platform, location_mode;
  std::optional<std::string> location_cell;
};

Presence read_presence(const Json& body, bool secret_may_be_null) {
  Presence p;
  p.installation_id = installation_id(body);
  p.client_secret = secret_may_be_null ? text_or_null(body, "client_secret", 256)
                                       : std::optional(text(body, "client_secret", 256));
  p.version = text(body, "version", 64);
  p.platform = text(body, "platform", 64);
  p.location_mode = text(body, "location_mode", 16);
  if (p.location_mode != "ip" && p.location_mode != "manual" && p.location_mode != "browser") {
    wrong("location_mode", "\"ip\", \"manual\" or \"browser\"");
  }
  p.location_cell = text_or_null(body, "location_cell", 64);
  return p;
}

// The counted messages still inside the window at `now`.
std::vector<Seconds> in_window(const std::vector<Seconds>& messages, Seconds now) {
  std::vector<Seconds> kept;
  for (const Seconds t : messages) {
    if (t > now - PRESENCE_WINDOW) kept.push_back(t);
  }
  return kept;
}

bool viewer_allowed(Seconds first_seen, std::size_t messages, Seconds now) {
  return now < first_seen + GRACE_PERIOD || messages >= static_cast<std::size_t>(ELIGIBLE_MESSAGES);
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<Seconds>& v) { return v ? Json(*v) : Json(nullptr); }

// The latest moment a state file may hold, 9999-12-31T23:59:59Z. Every stored time lies
// between 0 and this, so the sums and differences that the rules form with it (ten days
// added at most, the current time taken away) stay far inside 64 bits, and iso_time writes
// a four-digit year.
constexpr Seconds MAX_STORED_TIME = 253'402'300'799;
// The most presence messages one installation can hold: one a minute for ten days.
constexpr std::size_t MAX_STORED_MESSAGES = PRESENCE_WINDOW / PRESENCE_SPACING + 1;

// Reading a state file back: each value is checked for its type and range before it is
// used, and a failure names where in the file it lies.
[[noreturn]] void unusable(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + " must be " + what);
}

const Json& stored_member(const Json& object, const char* name, const std::string& where) {
  const auto it = object.find(name);
  if (it == object.end()) throw std::runtime_error(where + "." + name + " is missing");
  return *it;
}

const Json& stored_object(const Json& value, const std::string& where) {
  if (!value.is_object()) unusable(where, "an object");
  return value;
}

Seconds stored_time(const Json& value, const std::string& where) {
  const bool in_range =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_STORED_TIME)
          : value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                value.get<std::int64_t>() <= MAX_STORED_TIME;
  if (!in_range) unusable(where, "a whole number from 0 to " + std::to_string(MAX_STORED_TIME));
  return value.get<Seconds>();
}

std::optional<Seconds> stored_time_or_null(const Json& value, const std::string& where) {
  if (value.is_null()) return std::nullopt;
  return stored_time(value, where);
}

std::string stored_text(const Json& value, const std::string& where, std::size_t max_length) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() > max_length) {
    unusable(where, "a text of at most " + std::to_string(max_length) + " bytes");
  }
  return value.get<std::string>();
}

std::optional<std::string> stored_text_or_null(const Json& value, const std::string& where,
                                               std::size_t max_length) {
  if (value.is_null()) return std::nullopt;
  return stored_text(value, where, max_length);
}

// A key that must be an installation id; the key itself is named only once it is one.
std::string stored_installation_id(const std::string& key, const std::string& where) {
  if (!valid_uuid4(key)) unusable("each key of " + where, "a version-4 UUID");
  return key;
}

}  // namespace

std::string iso_time(Seconds when) {
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string provider_of(const std::string& address) {
  if (address.find(':') == std::string::npos) {
    const auto last = address.rfind('.');
    return last == std::string::npos ? address : address.substr(0, last) + ".0/24";
  }
  // IPv6: the first three groups (an abbreviated address may hold fewer before "::").
  std::string out;
  int groups = 0;
  std::size_t at = 0;
  while (groups < 3 && at < address.size()) {
    const auto next = address.find(':', at);
    const std::string group = address.substr(at, next == std::string::npos ? next : next - at);
    if (group.empty()) break;
    out += group + ":";
    ++groups;
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out.empty() ? "::/48" : out + ":/48";
}

Coordinator::Coordinator(Settings settings)
    : settings_(std::move(settings)), signer_(settings_.key) {
  if (settings_.key.size() < 16) {
    throw std::invalid_argument("the signing key must have at least 16 bytes");
  }
}

Coordinator::Installation& Coordinator::authenticate(const std::string& id,
                                                     const std::string& secret) {
  const auto it = installations_.find(id);
  // The hash is compared even for an unknown installation, so that the time taken does not
  // tell known installations apart.
  static const std::string NO_SECRET(64, '0');
  const std::string& stored = it == installations_.end() ? NO_SECRET : it->second.secret_hash;
  const bool match = equal_in_constant_time(sha256_hex(secret), stored);
  if (it == installations_.end() || !match) {
    throw Refusal{401, "unauthenticated", "unknown installation or wrong client secret"};
  }
  return it->second;
}

Json Coordinator::access_fields(const Installation& inst, Seconds now) const {
  const auto messages = in_window(inst.messages, now);
  Json out;
  out["messages_10d"] = messages.size();
  out["eligible"] = messages.size() >= static_cast<std::size_t>(ELIGIBLE_MESSAGES);
  out["viewer_allowed"] = viewer_allowed(inst.first_seen, messages.size(), now);
  out["viewer_grace_until"] = iso_time(inst.first_seen + GRACE_PERIOD);
  out["participation_expires_at"] =
      messages.empty() ? Json(nullptr) : Json(iso_time(messages.front() + PRESENCE_WINDOW));
  return out;
}

void Coordinator::forget_expired(Seconds now) {
  std::erase_if(used_leases_, [&](const auto& entry) { return entry.second < now; });
  std::erase_if(reports_, [&](const auto& entry) {
    return entry.second.received_at < now - PRESENCE_WINDOW;
  });
}

Answer Coordinator::register_(std::string_view text_body, Seconds now) {
  try {
    const Presence p = read_presence(parse_object(text_body), true);
    Json reply = Json::object();
    const auto it = installations_.find(p.installation_id);
    Installation* inst = nullptr;
    if (it != installations_.end()) {
      // A known installation keeps its secret, and only the holder of that secret may
      // register it again.
      inst = &authenticate(p.installation_id, p.client_secret.value_or(""));
    } else {
      if (installations_.size() >= MAX_INSTALLATIONS) {
        throw Refusal{503, "full", "no room for more installations"};
      }
      const std::string secret = random_token(32);
      inst = &installations_[p.installation_id];
      inst->secret_hash = sha256_hex(secret);
      inst->first_seen = now;
      reply["client_secret"] = secret;
    }
    inst->version = p.version;
    inst->platform = p.platform;
    inst->location_mode = p.location_mode;
    inst->location_cell = p.location_cell;
    reply.update(access_fields(*inst, now));
    return Answer{200, reply, true};
  } catch (const Refusal& r) {
    return refused(r);
  }
}

Answer Coordinator::poll(std::string_view text_body, Seconds now) {
  try {
    const Presence p = read_presence(parse_object(text_body), false);
    Installation& inst = authenticate(p.installation_id, *p.client_secret);
    forget_expired(now);

    inst.messages = in_window(inst.messages, now);
    if (inst.messages.empty() || now - inst.messages.back() >= PRESENCE_SPACING) {
      inst.messages.push_back(now);
    }
    inst.version = p.version;
    inst.platform = p.platform;
    inst.location_mode = p.location_mode;
    inst.location_cell = p.location_cell;

    if (inst.lease && now > inst.lease->expires_at) inst.lease.reset();
    if (!inst.lease &&
        (!inst.last_assignment_at || now - *inst.last_assignment_at >= ASSIGNMENT_SPACING)) {
      Lease lease;
      lease.id = random_token(12);
      lease.due_at = now + settings_.due_delay_seconds;
      lease.expires_at = lease.due_at + LEASE_LIFETIME;
      const Json payload{{"lease_id", lease.id},
                         {"installation_id", p.installation_id},
                         {"due_at", lease.due_at},
                         {"expires_at", lease.expires_at}};
      lease.token = signer_.sign("lease", payload.dump());
      inst.lease = lease;
      inst.last_assignment_at = now;
    }

    Json reply = access_fields(inst, now);
    reply["poll_after_seconds"] = settings_.poll_after_seconds;
    if (inst.lease) {
      // The assignment stays in every reply until it is reported or expires, so that a
      // reply lost on the way costs no check.
      reply["assignment"] = Json{{"lease_id", inst.lease->id},
                                 {"lease_token", inst.lease->token},
                                 {"due_at", iso_time(inst.lease->due_at)},
                                 {"expires_at", iso_time(inst.lease->expires_at)}};
    }
    return Answer{200, reply, true};
  } catch (const Refusal& r) {
    return refused(r);
  }
}

Answer Coordinator::report(std::string_view text_body, const std::string& provider, Seconds now) {
  try {
    const Json body = parse_object(text_body);
    const std::string id = installation_id(body);
    const std::string secret = text(body, "client_secret", 256);
    const std::string lease_id = text(body, "lease_id", 64);
    const std::string token = text(body, "lease_token", 1024);
    const std::string status = text(body, "status", 8);
    if (status != "up" && status != "down") wrong("status", "\"up\" or \"down\"");
    const std::string checked_at = text(body, "checked_at", 64);
    whole_number(body, "latency_ms", 0, 24LL * 3600 * 1000, false);
    whole_number(body, "http_status", 100, 599, true);
    whole_number(body, "bytes", 0, 2000001, false);
    const auto sha = text_or_null(body, "content_sha256", 64);
    if (sha &&
        (sha->size() != 64 || sha->find_first_not_of("0123456789abcdef") != std::string::npos)) {
      wrong("content_sha256", "64 lower-case hexadecimal digits, or null");
    }
    text_or_null(body, "error_class", 100);
    // 500 characters of UTF-8 take at most 2000 bytes.
    text_or_null(body, "error_detail", 2000);
    const auto cell = text_or_null(body, "location_cell", 64);

    Installation& inst = authenticate(id, secret);
    const auto payload_text = signer_.verify("lease", token);
    if (!payload_text) throw Refusal{403, "lease_invalid", "the lease token is not valid"};
    const Json payload = Json::parse(*payload_text);
    if (payload.at("installation_id") != id || payload.at("lease_id") != lease_id) {
      throw Refusal{403, "lease_not_yours", "the lease belongs to another client or lease"};
    }
    const Seconds due_at = payload.at("due_at").get<Seconds>();
    const Seconds expires_at = payload.at("expires_at").get<Seconds>();
    if (used_leases_.count(lease_id)) {
      throw Refusal{409, "lease_used", "this lease has been reported already"};
    }
    if (now > expires_at) throw Refusal{410, "lease_expired", "the lease has expired"};
    if (now < due_at - EARLY_REPORT) {
      throw Refusal{409, "lease_not_due", "the lease is not due yet"};
    }

    forget_expired(now);
    used_leases_[lease_id] = expires_at;
    if (inst.lease && inst.lease->id == lease_id) inst.lease.reset();
    reports_[id] = StationReport{status, provider, cell, checked_at, now};
    return Answer{200, Json{{"accepted", true}, {"lease_id", lease_id}, {"status", status}}, true};
  } catch (const Refusal& r) {
    return refused(r);
  }
}

Json Coordinator::status_body(Seconds now) const {
  std::int64_t up = 0, down = 0;
  std::set<std::string> providers;
  std::optional<Seconds> updated;
  for (const auto& [id, report] : reports_) {
    if (report.received_at < now - REPORT_FRESHNESS) continue;
    (report.status == "up" ? up : down) += 1;
    providers.insert(report.provider);
    updated = std::max(updated.value_or(report.received_at), report.received_at);
  }
  // The majority decides; a tie counts as down, since part of the network cannot reach
  // the list.
  const std::string status = up + down == 0 ? "unknown" : (up > down ? "up" : "down");
  return Json{{"status", status},
              {"regional_disagreement", up > 0 && down > 0},
              {"reporting_stations", up + down},
              {"reporting_providers", providers.size()},
              {"up_stations", up},
              {"down_stations", down},
              {"updated_at", updated ? Json(iso_time(*updated)) : Json(nullptr)}};
}

Answer Coordinator::status(Seconds now) const { return Answer{200, status_body(now), false}; }

Answer Coordinator::viewer_token(std::string_view text_body, Seconds now) {
  try {
    const Json body = parse_object(text_body);
    const std::string id = installation_id(body);
    Installation& inst = authenticate(id, text(body, "client_secret", 256));
    const Json access = access_fields(inst, now);
    if (!access["viewer_allowed"].get<bool>()) {
      throw Refusal{403, "viewer_not_allowed",
                    "after the first day, ten presence messages within ten days are required"};
    }
    if (inst.last_ticket_at && now - *inst.last_ticket_at < TICKET_SPACING) {
      throw Refusal{429, "too_many_tickets", "at most one map ticket a minute"};
    }
    const Seconds expires_at = now + TICKET_LIFETIME;
    const Json payload{{"installation_id", id}, {"expires_at", expires_at}};
    inst.last_ticket_at = now;
    Json reply{{"access_token", signer_.sign("map", payload.dump())},
               {"expires_at", iso_time(expires_at)}};
    reply.update(access);
    return Answer{200, reply, true};
  } catch (const Refusal& r) {
    return refused(r);
  }
}

Answer Coordinator::map_data(std::string_view ticket, Seconds now) const {
  const auto payload_text = ticket.size() <= 512 ? signer_.verify("map", ticket) : std::nullopt;
  if (!payload_text) {
    return refused(Refusal{401, "ticket_invalid", "the map ticket is not valid"});
  }
  const Seconds expires_at = Json::parse(*payload_text).at("expires_at").get<Seconds>();
  if (now > expires_at) {
    return refused(Refusal{401, "ticket_expired", "the map ticket has expired"});
  }
  std::map<std::string, std::pair<int, int>> cells;
  for (const auto& [id, report] : reports_) {
    if (report.received_at < now - REPORT_FRESHNESS || !report.location_cell) continue;
    auto& [up, down] = cells[*report.location_cell];
    (report.status == "up" ? up : down) += 1;
  }
  Json list = Json::array();
  for (const auto& [cell, counts] : cells) {
    list.push_back(Json{{"cell", cell}, {"up", counts.first}, {"down", counts.second}});
  }
  return Answer{200,
                Json{{"status", status_body(now)},
                     {"cells", list},
                     {"ticket_expires_at", iso_time(expires_at)}},
                false};
}

std::string Coordinator::versions_text() const {
  return "version=" + settings_.latest_version + "\n";
}

Json Coordinator::state() const {
  Json installations = Json::object();
  for (const auto& [id, inst] : installations_) {
    Json lease = nullptr;
    if (inst.lease) {
      lease = Json{{"id", inst.lease->id},
                   {"token", inst.lease->token},
                   {"due_at", inst.lease->due_at},
                   {"expires_at", inst.lease->expires_at}};
    }
    installations[id] = Json{{"secret_sha256", inst.secret_hash},
                             {"first_seen", inst.first_seen},
                             {"messages", inst.messages},
                             {"last_assignment_at", opt(inst.last_assignment_at)},
                             {"lease", lease},
                             {"last_ticket_at", opt(inst.last_ticket_at)},
                             {"version", inst.version},
                             {"platform", inst.platform},
                             {"location_mode", inst.location_mode},
                             {"location_cell", opt(inst.location_cell)}};
  }
  Json reports = Json::object();
  for (const auto& [id, r] : reports_) {
    reports[id] = Json{{"status", r.status},
                       {"provider", r.provider},
                       {"location_cell", opt(r.location_cell)},
                       {"checked_at", r.checked_at},
                       {"received_at", r.received_at}};
  }
  return Json{{"format", 1},
              {"installations", installations},
              {"used_leases", used_leases_},
              {"reports", reports}};
}

void Coordinator::restore(const Json& state) {
  if (!state.is_object() || !state.contains("format") || !state.at("format").is_number_integer() ||
      state.at("format") != 1) {
    throw std::runtime_error("not a state file of this server (format 1)");
  }
  // Everything is read into new containers first, so that a refusal leaves the current state
  // as it was.
  std::map<std::string, Installation> installations = restored_installations(state);
  std::map<std::string, Seconds> used = restored_used_leases(state);
  std::map<std::string, StationReport> reports = restored_reports(state);
  installations_ = std::move(installations);
  used_leases_ = std::move(used);
  reports_ = std::move(reports);
}

std::map<std::string, Coordinator::Installation> Coordinator::restored_installations(
    const Json& state) {
  std::map<std::string, Installation> installations;
  const Json& stored_installations =
      stored_object(stored_member(state, "installations", "state"), "installations");
  if (stored_installations.size() > MAX_INSTALLATIONS) {
    unusable("installations", "at most " + std::to_string(MAX_INSTALLATIONS) + " entries");
  }
  for (const auto& [key, value] : stored_installations.items()) {
    const std::string id = stored_installation_id(key, "installations");
    installations.emplace(id, restored_installation(value, "installations." + id));
  }
  return installations;
}

Coordinator::Installation Coordinator::restored_installation(const Json& value,
                                                             const std::string& at) {
  const Json& j = stored_object(value, at);
  Installation inst;
  inst.secret_hash = stored_text(stored_member(j, "secret_sha256", at), at + ".secret_sha256", 64);
  if (inst.secret_hash.size() != 64 ||
      inst.secret_hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
    unusable(at + ".secret_sha256", "64 lower-case hexadecimal digits");
  }
  inst.first_seen = stored_time(stored_member(j, "first_seen", at), at + ".first_seen");
  const Json& messages = stored_member(j, "messages", at);
  if (!messages.is_array() || messages.size() > MAX_STORED_MESSAGES) {
    unusable(at + ".messages",
             "a list of at most " + std::to_string(MAX_STORED_MESSAGES) + " times");
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    inst.messages.push_back(stored_time(messages[i], at + ".messages[" + std::to_string(i) + "]"));
  }
  std::sort(inst.messages.begin(), inst.messages.end());
  inst.last_assignment_at =
      stored_time_or_null(stored_member(j, "last_assignment_at", at), at + ".last_assignment_at");
  if (const Json& l = stored_member(j, "lease", at); !l.is_null()) {
    const std::string lease_at = at + ".lease";
    stored_object(l, lease_at);
    inst.lease =
        Lease{stored_text(stored_member(l, "id", lease_at), lease_at + ".id", 64),
              stored_text(stored_member(l, "token", lease_at), lease_at + ".token", 1024),
              stored_time(stored_member(l, "due_at", lease_at), lease_at + ".due_at"),
              stored_time(stored_member(l, "expires_at", lease_at), lease_at + ".expires_at")};
  }
  inst.last_ticket_at =
      stored_time_or_null(stored_member(j, "last_ticket_at", at), at + ".last_ticket_at");
  inst.version = stored_text(stored_member(j, "version", at), at + ".version", 64);
  inst.platform = stored_text(stored_member(j, "platform", at), at + ".platform", 64);
  inst.location_mode =
      stored_text(stored_member(j, "location_mode", at), at + ".location_mode", 16);
  inst.location_cell =
      stored_text_or_null(stored_member(j, "location_cell", at), at + ".location_cell", 64);
  return inst;
}

std::map<std::string, Seconds> Coordinator::restored_used_leases(const Json& state) {
  std::map<std::string, Seconds> used;
  for (const auto& [key, value] :
       stored_object(stored_member(state, "used_leases", "state"), "used_leases").items()) {
    if (key.empty() || key.size() > 64) {
      unusable("each key of used_leases", "a lease id of 1 to 64 bytes");
    }
    used[key] = stored_time(value, "used_leases." + key);
  }
  return used;
}

std::map<std::string, Coordinator::StationReport> Coordinator::restored_reports(const Json& state) {
  std::map<std::string, StationReport> reports;
  const Json& stored_reports = stored_object(stored_member(state, "reports", "state"), "reports");
  if (stored_reports.size() > MAX_INSTALLATIONS) {
    unusable("reports", "at most " + std::to_string(MAX_INSTALLATIONS) + " entries");
  }
  for (const auto& [key, value] : stored_reports.items()) {
    const std::string id = stored_installation_id(key, "reports");
    const std::string at = "reports." + id;
    const Json& j = stored_object(value, at);
    StationReport report;
    report.status = stored_text(stored_member(j, "status", at), at + ".status", 8);
    if (report.status != "up" && report.status != "down") {
      unusable(at + ".status", "\"up\" or \"down\"");
    }
    report.provider = stored_text(stored_member(j, "provider", at), at + ".provider", 64);
    report.location_cell =
        stored_text_or_null(stored_member(j, "location_cell", at), at + ".location_cell", 64);
    report.checked_at = stored_text(stored_member(j, "checked_at", at), at + ".checked_at", 64);
    report.received_at = stored_time(stored_member(j, "received_at", at), at + ".received_at");
    reports.emplace(id, std::move(report));
  }
  return reports;
}

}  // namespace kestrova::local_server
