#include "support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kestrova::fuzz {
namespace {

class NoLauncher : public UrlLauncher {
 public:
  void open(const std::string&) override {}
};

class NoRunner : public ProcessRunner {
 public:
  platform::RunOutcome run(const std::string&, const std::vector<std::string>&,
                           std::chrono::seconds) override {
    return platform::RunOutcome::finished;
  }
};

std::filesystem::path make_scratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrova-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  const std::filesystem::path home(pattern);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(scratch(), ec);
  });
  return home;
}

}  // namespace

const std::filesystem::path& scratch() {
  // Never destroyed, so that the removal at exit still finds it.
  static const auto* const home = new std::filesystem::path(make_scratch());
  return *home;
}

Connections connections() {
  BuildSettings settings = BuildSettings::from_build();
  settings.default_server = "http://127.0.0.1:9";
  settings.mpc_url = "http://127.0.0.1:9/neocp.txt";
  settings.request_timeout = std::chrono::seconds(1);
  settings.probe_timeout = std::chrono::seconds(1);
  settings.update_timeout = std::chrono::seconds(1);
  Connections env;
  env.launcher = std::make_shared<NoLauncher>();
  env.runner = std::make_shared<NoRunner>();
  env.build_settings = settings;
  return env;
}

Client& client() {
  static Client* const instance = [] {
    scratch();
    auto* c = new Client(connections());
    c->update_config([](Config& config) {
      config.client_secret = "fuzz";
      config.last_map_opened = 1e15;
    });
    return c;
  }();
  return *instance;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> split_at_nul(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t nul = text.find('\0');
    parts.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return parts;
}

void require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "broken rule: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace kestrova::fuzz
