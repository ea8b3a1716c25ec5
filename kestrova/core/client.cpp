#include "kestrova/core/client.hpp"

#include <utility>

#include "kestrova/core/state/event_log.hpp"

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

}  // namespace kestrova
