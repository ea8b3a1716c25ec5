// Timing fidelity of the probe: downloads the given address N times the way the probe does
// and prints, per run, the duration as the probe measures it (monotonic clock around the
// whole download, rounded to whole milliseconds) and the transfer library's own total time.
// Usage: kestrova_probe_timing_bench URL [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kestrova/core/probe/probe.hpp"
#include "kestrova/core/state/connections.hpp"
#include "kestrova/core/transfer/http.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 21;
  kestrova::http::GlobalInit init;
  const kestrova::SystemClock clock;
  const std::string agent = kestrova::probe_user_agent("https://bench.invalid");
  for (int i = 0; i < runs; ++i) {
    const double start = clock.monotonic_seconds();
    const kestrova::ProbeOutcome outcome =
        kestrova::download_and_judge(argv[1], agent, std::chrono::seconds(30));
    const double end = clock.monotonic_seconds();
    std::printf("%lld %.3f %lld\n",
                static_cast<long long>(kestrova::round_milliseconds(end - start)),
                outcome.library_seconds * 1000.0, static_cast<long long>(outcome.bytes));
  }
  return 0;
}
