#include "kestrova/core/client.hpp"

#include <utility>

#include "kestrova/core/history/history.hpp"
#include "kestrova/core/history/statistics.hpp"
#include "kestrova/core/location/location.hpp"
#include "kestrova/core/location/location_capture.hpp"
#include "kestrova/core/pages/guide_pages.hpp"
#include "kestrova/core/pages/history_pages.hpp"
#include "kestrova/core/pages/statistics_page.hpp"
#include "kestrova/core/participation/poll.hpp"
#include "kestrova/core/participation/protocol_link.hpp"
#include "kestrova/core/participation/registration.hpp"
#include "kestrova/core/participation/update_check.hpp"
#include "kestrova/core/participation/viewer.hpp"
#include "kestrova/core/probe/probe.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/core/support/diagnostics.hpp"

namespace kestrova {

Client::Client(Connections connections) : context_(std::move(connections)), store_(context_) {}

std::string Client::text(std::string_view key, const i18n::Args& values) const {
  return i18n::tr(language(), key, values);
}

void Client::log_event(std::string_view event, const Json& fields) const {
  kestrova::log_event(context_, event, fields);
}

void Client::set_progress_listener(ProgressListener listener) {
  const MutexLock lock(progress_mutex_);
  progress_ = std::move(listener);
}

ProgressListener Client::progress_listener() const {
  const MutexLock lock(progress_mutex_);
  return progress_;
}

// Participation and the check.

Json Client::register_() { return register_installation(store_, context_, progress_listener()); }

std::string Client::participation_text() const { return kestrova::participation_text(store_); }

Json Client::status() { return public_status(store_, context_); }

std::string Client::open_map() { return kestrova::open_map(store_, context_, progress_listener()); }

Json Client::poll() { return poll_cycle(store_, context_, progress_listener()); }

std::string Client::contact_text() const { return kestrova::contact_text(store_, context_); }

Json Client::probe(const Json& assignment) { return run_probe(store_, context_, assignment); }

Client::UpdateCheck Client::check_update() { return kestrova::check_update(store_, context_); }

bool Client::update_available() const { return kestrova::update_available(store_); }

std::string Client::update_text() const { return kestrova::update_text(store_); }

std::string Client::open_download_page() { return kestrova::open_download_page(store_, context_); }

void Client::mark_update_notice() { kestrova::mark_update_notice(store_, context_); }

std::string Client::handle_protocol_url(std::string_view url) {
  return kestrova::handle_protocol_url(store_, context_, url);
}

void Client::register_protocol_handler() { kestrova::register_protocol_handler(context_); }

// The history.

std::vector<Json> Client::history(std::int64_t limit) const {
  return history_records(context_.paths().history, limit);
}

void Client::each_history(std::int64_t limit, const std::function<void(Json&&)>& visit) const {
  each_history_record(context_.paths().history, limit, visit);
}

std::filesystem::path Client::export_history(std::string_view output_format,
                                             const std::optional<std::filesystem::path>& target) {
  return kestrova::export_history(context_, output_format, target);
}

std::filesystem::path Client::open_history() {
  return kestrova::open_history(store_, context_, kestrova::online_help_url(store_));
}

Json Client::statistics(std::optional<std::int64_t> days) const {
  return statistics_json(history_statistics(context_, days));
}

void Client::write_statistics(std::optional<std::int64_t> days,
                              const std::function<void(std::string_view)>& write) const {
  write_statistics_json(history_statistics(context_, days), write);
}

std::filesystem::path Client::open_statistics(std::optional<std::int64_t> days) {
  return kestrova::open_statistics(store_, context_, days);
}

// Location and support.

void Client::set_location(std::string_view mode, std::optional<double> latitude,
                          std::optional<double> longitude) {
  kestrova::set_location(store_, mode, latitude, longitude);
}

std::string Client::capture_browser_location(std::chrono::seconds timeout) {
  return kestrova::capture_browser_location(store_, context_, progress_listener(), timeout);
}

std::filesystem::path Client::diagnostics(const std::optional<std::filesystem::path>& target) {
  return write_diagnostics(store_, context_, target);
}

std::filesystem::path Client::send_error_email() {
  return kestrova::send_error_email(store_, context_);
}

std::string Client::online_help_url() const { return kestrova::online_help_url(store_); }

std::filesystem::path Client::open_help() { return kestrova::open_help(store_, context_); }

std::filesystem::path Client::open_about() { return kestrova::open_about(store_, context_); }

}  // namespace kestrova
