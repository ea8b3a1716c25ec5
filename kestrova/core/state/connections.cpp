#include "kestrova/core/state/connections.hpp"

#include <ctime>

#include "kestrova/build_settings.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova {

double SystemClock::wall_seconds() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point SystemClock::wall_now() const {
  return std::chrono::system_clock::now();
}

double SystemClock::monotonic_seconds() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string SystemClock::local_date() const {
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_time(now);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return buffer;
}

void SystemUrlLauncher::open(const std::string& url) { platform::open_url(url); }

platform::RunOutcome SystemProcessRunner::run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::seconds timeout) {
  return platform::run_program(program, args, timeout);
}

BuildSettings BuildSettings::from_build() {
  BuildSettings s;
  s.default_server = build::DEFAULT_SERVER;
  s.mpc_url = std::string("https://") + build::MPC_HOST + "/iau/NEO/neocp.txt";
  s.support_email = build::SUPPORT_EMAIL;
  s.maker_name = build::MAKER_NAME;
  return s;
}

}  // namespace kestrova
