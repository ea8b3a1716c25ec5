// The Client's connections to the world outside the process, as small interfaces with real
// defaults, so that tests can put fakes in their place: the clocks, the URL launcher and the
// process runner, and the settings of the build.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/platform/platform.hpp"

namespace kestrova {

// Wall time, monotonic time and the local calendar date.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch, with fraction.
  virtual double wall_seconds() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Seconds on a clock that never goes back, for durations.
  virtual double monotonic_seconds() const = 0;
  // The local calendar date as YYYY-MM-DD.
  virtual std::string local_date() const = 0;
};

class SystemClock : public Clock {
 public:
  double wall_seconds() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  double monotonic_seconds() const override;
  std::string local_date() const override;
};

// Hands a URL (http:, https:, file:, mailto:) to the user's default program. It never
// learns whether the program opened it. Throws std::system_error when it cannot even start
// the opener.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  virtual void open(const std::string& url) = 0;
};

// Starts a program directly (no shell), found on the search path, output discarded.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Waits at most `timeout` and kills the program after it. The exit status is not kept.
  virtual platform::RunOutcome run(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::seconds timeout) = 0;
};

// The real ones: the desktop's opener and the system's process start.
class SystemUrlLauncher : public UrlLauncher {
 public:
  void open(const std::string& url) override;
};

class SystemProcessRunner : public ProcessRunner {
 public:
  platform::RunOutcome run(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::seconds timeout) override;
};

// The settings of the build, as values so that tests can change them.
struct BuildSettings {
  std::string default_server;  // https base address, no trailing slash
  std::string mpc_url;         // the NEOCP list's address
  std::string support_email;
  std::string maker_name;
  // Time-outs of network waits; tests shorten them.
  std::chrono::seconds request_timeout{20};
  std::chrono::seconds probe_timeout{30};
  std::chrono::seconds update_timeout{10};
  // Bounds on a whole exchange, redirects included: with the coordination server and the
  // update check, and the probe's download.
  std::chrono::seconds request_deadline{180};
  std::chrono::seconds probe_deadline{300};

  // The values this build was configured with.
  static BuildSettings from_build();
};

// Everything the Client takes from outside. Absent members get the real implementations.
struct Connections {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<UrlLauncher> launcher;
  std::shared_ptr<ProcessRunner> runner;
  std::optional<BuildSettings> build_settings;
};

}  // namespace kestrova
