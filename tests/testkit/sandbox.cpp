#include "testkit/sandbox.hpp"

#include <cstdlib>

#include "kestrova/build_settings.hpp"

// The environment of the test program is changed and read here on the test's own thread, as
// the test is set up and put back, and while it runs only where the test has no other thread
// that reads it: hence the NOLINT(concurrency-mt-unsafe) below.
namespace kestrova::test {
namespace {

std::optional<std::string> current(const std::string& name) {
  const char* v = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): see above
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see above
  } else {
    ::unsetenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): see above
  }
}

}  // namespace

Sandbox::Sandbox() {
  set_env("HOME", dir_.path().string());
  set_env("XDG_STATE_HOME", (dir_.path() / "state").string());
  // The user's configuration folder (where the tray writes its autostart entry) is the one
  // in this home.
  set_env("XDG_CONFIG_HOME", std::nullopt);
  // A neutral locale, so that the language a first start detects is English.
  set_env("LANG", "C.UTF-8");
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANGUAGE"}) set_env(name, std::nullopt);
}

Sandbox::~Sandbox() {
  for (const auto& [name, value] : saved_) apply(name, value);
}

std::filesystem::path Sandbox::data_dir() const {
  const char* state = std::getenv("XDG_STATE_HOME");  // NOLINT(concurrency-mt-unsafe)
  std::filesystem::path root = state && *state && std::filesystem::path(state).is_absolute()
                                   ? std::filesystem::path(state)
                                   : home() / ".local" / "state";
  return root / build::MAKER_NAME / "Kestrova";
}

void Sandbox::set_env(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.count(name)) saved_[name] = current(name);
  apply(name, value);
}

std::map<std::string, std::optional<std::string>> Sandbox::child_env() const {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name :
       {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "LANG", "LC_ALL", "LC_CTYPE", "LANGUAGE"}) {
    env[name] = current(name);
  }
  return env;
}

}  // namespace kestrova::test
