// Stand-ins for the Client's clock and URL launcher, and helpers for reading what a Client
// wrote.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrova/core/state/connections.hpp"
#include "kestrova/platform/thread_annotations.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova::test {

// A clock that stands still until a test moves it.
class FakeClock : public Clock {
 public:
  // 2024-05-01T12:00:00+00:00, a local date of 2024-05-01.
  static constexpr double kStart = 1714564800.0;

  double wall_seconds() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  double monotonic_seconds() const override;
  std::string local_date() const override;

  void set_wall(double seconds);
  void advance(double seconds);
  void set_local_date(std::string date);

 private:
  mutable Mutex mutex_;
  double wall_ KESTROVA_GUARDED_BY(mutex_) = kStart;
  double monotonic_ KESTROVA_GUARDED_BY(mutex_) = 1000.0;
  std::string date_ KESTROVA_GUARDED_BY(mutex_) = "2024-05-01";
};

// Records the addresses it is asked to open; opens nothing. Safe to use from any thread.
class RecordingLauncher : public UrlLauncher {
 public:
  // Records `url`, tells the listener, then fails when set to (as without an opener).
  void open(const std::string& url) override;
  std::vector<std::string> opened() const;
  void clear();
  // From now on every open throws std::system_error (ENOENT) after it is recorded.
  void set_failing(bool failing);
  // Called with each address as it is recorded, on the opening thread (empty: none). It
  // must not call back into the launcher.
  void on_open(std::function<void(const std::string&)> listener);

 private:
  mutable Mutex mutex_;
  std::vector<std::string> opened_ KESTROVA_GUARDED_BY(mutex_);
  bool failing_ KESTROVA_GUARDED_BY(mutex_) = false;
  std::function<void(const std::string&)> listener_ KESTROVA_GUARDED_BY(mutex_);
};

// The events of an event log, in order (an absent log has none).
std::vector<Json> read_events(const std::filesystem::path& log);

// The events named `name`.
std::vector<Json> events_named(const std::filesystem::path& log, const std::string& name);

}  // namespace kestrova::test
