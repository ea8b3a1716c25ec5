// Stand-ins for the Client's clock and URL launcher, and helpers for reading what a Client
// wrote.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kestrova/core/json_forms.hpp"
#include "kestrova/core/seams.hpp"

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
  mutable std::mutex mutex_;
  double wall_ = kStart;
  double monotonic_ = 1000.0;
  std::string date_ = "2024-05-01";
};

// Records the addresses it is asked to open; opens nothing.
class RecordingLauncher : public UrlLauncher {
 public:
  void open(const std::string& url) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// The events of an event log, in order (an absent log has none).
std::vector<Json> read_events(const std::filesystem::path& log);

// The events named `name`.
std::vector<Json> events_named(const std::filesystem::path& log, const std::string& name);

}  // namespace kestrova::test
