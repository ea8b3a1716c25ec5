#include "kestrova/core/client.hpp"

#include <utility>

#include "kestrova/core/location/location.hpp"
#include "kestrova/core/location/location_capture.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/core/support/diagnostics.hpp"
#include "kestrova/core/support/guide_pages.hpp"

namespace kestrova {

Client::Client(std::optional<std::string> server, Environment env)
    : context_(std::move(env)), store_(context_, std::move(server)) {}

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
