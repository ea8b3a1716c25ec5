// The constant surroundings every operation runs in: the data directory's paths, the clocks,
// the URL launcher, the process runner and the build settings. The Client makes one at its
// start and hands it to the units that carry out its operations; nothing in it changes
// afterwards, so any thread may use it without a lock.
#pragma once

#include <filesystem>
#include <memory>

#include "kestrova/core/state/connections.hpp"

namespace kestrova {

// The data directory and its main files.
struct DataPaths {
  explicit DataPaths(std::filesystem::path root);

  std::filesystem::path root;
  std::filesystem::path config;   // config.json
  std::filesystem::path history;  // history.jsonl
  std::filesystem::path log;      // client.log.jsonl, the event log
};

class Context {
 public:
  // Absent members of `connections` get the real implementations; the data directory is
  // app_dir(), created when needed (std::system_error when it cannot be).
  explicit Context(Connections connections = {});
  // The same with the data directory `root`, which must exist.
  Context(Connections connections, std::filesystem::path root);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const DataPaths& paths() const { return paths_; }
  const Clock& clock() const { return *clock_; }
  UrlLauncher& launcher() const { return *launcher_; }
  ProcessRunner& runner() const { return *runner_; }
  const BuildSettings& build_settings() const { return build_settings_; }

 private:
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<UrlLauncher> launcher_;
  const std::shared_ptr<ProcessRunner> runner_;
  const BuildSettings build_settings_;
  const DataPaths paths_;
};

}  // namespace kestrova
