#include "testkit/fakes.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace kestrova::test {

double FakeClock::wall_seconds() const {
  const MutexLock lock(mutex_);
  return wall_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(duration<double>(wall_seconds())));
}

double FakeClock::monotonic_seconds() const {
  const MutexLock lock(mutex_);
  return monotonic_;
}

std::string FakeClock::local_date() const {
  const MutexLock lock(mutex_);
  return date_;
}

void FakeClock::set_wall(double seconds) {
  const MutexLock lock(mutex_);
  wall_ = seconds;
}

void FakeClock::advance(double seconds) {
  const MutexLock lock(mutex_);
  wall_ += seconds;
  monotonic_ += seconds;
}

void FakeClock::set_local_date(std::string date) {
  const MutexLock lock(mutex_);
  date_ = std::move(date);
}

void RecordingLauncher::open(const std::string& url) {
  const MutexLock lock(mutex_);
  opened_.push_back(url);
  if (listener_) listener_(url);
  if (failing_) throw std::system_error(ENOENT, std::generic_category(), "no opener");
}

void RecordingLauncher::clear() {
  const MutexLock lock(mutex_);
  opened_.clear();
}

void RecordingLauncher::set_failing(bool failing) {
  const MutexLock lock(mutex_);
  failing_ = failing;
}

void RecordingLauncher::on_open(std::function<void(const std::string&)> listener) {
  const MutexLock lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<std::string> RecordingLauncher::opened() const {
  const MutexLock lock(mutex_);
  return opened_;
}

std::vector<Json> read_events(const std::filesystem::path& log) {
  std::vector<Json> events;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) events.push_back(Json::parse(line));
  return events;
}

std::vector<Json> events_named(const std::filesystem::path& log, const std::string& name) {
  std::vector<Json> out;
  for (Json& event : read_events(log)) {
    if (event.value("event", "") == name) out.push_back(std::move(event));
  }
  return out;
}

}  // namespace kestrova::test
