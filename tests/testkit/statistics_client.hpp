// What the tests of the statistics and of their page share: record lines built from their
// members, and a Client with a fake clock and a recording launcher over a sandbox.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/client.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova::test {

// A record line: status, checked_at and the rest as JSON texts ("" leaves a member out).
inline std::string record(const std::string& status, const std::string& checked_at,
                          const std::string& latency, const std::string& error = "") {
  std::string line = "{";
  const auto member = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    if (line.size() > 1) line += ",";
    line += "\"" + std::string(key) + "\":" + value;
  };
  member("status", status);
  member("checked_at", checked_at);
  member("latency_ms", latency);
  member("error_class", error);
  return line + "}\n";
}

class StatisticsClient : public ::testing::Test {
 protected:
  StatisticsClient()
      : clock(std::make_shared<FakeClock>()),
        launcher(std::make_shared<RecordingLauncher>()),
        client(Connections{.clock = clock, .launcher = launcher}) {}

  // What the stats command prints, as the pieces came.
  std::string streamed(std::optional<std::int64_t> days) {
    std::string text;
    client.write_statistics(days, [&](std::string_view piece) { text += piece; });
    return text;
  }

  Sandbox sandbox;
  std::shared_ptr<FakeClock> clock;  // 2024-05-01T12:00:00+00:00
  std::shared_ptr<RecordingLauncher> launcher;
  Client client;
};

}  // namespace kestrova::test
