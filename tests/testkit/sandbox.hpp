// A private home for in-process tests: HOME and XDG_STATE_HOME point into a temporary folder
// (XDG_CONFIG_HOME is unset, so it is the home's .config) for the life of the fixture, and
// are restored after it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testkit/process.hpp"

namespace kestrova::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& home() const { return dir_.path(); }
  // The data directory that a Client creates in this sandbox.
  std::filesystem::path data_dir() const;
  std::filesystem::path config_path() const { return data_dir() / "config.json"; }

  // Sets or removes an environment variable until the sandbox ends.
  void set_env(const std::string& name, const std::optional<std::string>& value);

  // The environment for a child process that lives in this sandbox.
  std::map<std::string, std::optional<std::string>> child_env() const;

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kestrova::test
