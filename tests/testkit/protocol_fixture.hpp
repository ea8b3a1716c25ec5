// A fixture for tests of the Client against fake coordination servers: a private home, a
// fake clock and a recording URL launcher, and the trusted test CA named by SSL_CERT_FILE.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "kestrova/core/client.hpp"
#include "testkit/fake_server.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"
#include "testkit/tls.hpp"

namespace kestrova::test {

class ProtocolTest : public ::testing::Test {
 protected:
  ProtocolTest() { sandbox.set_env("SSL_CERT_FILE", test_certificates().trusted_ca.string()); }

  // A Client whose server is `server`, with short time-outs.
  std::unique_ptr<Client> make_client(const std::string& server,
                                      std::chrono::seconds timeout = std::chrono::seconds(5),
                                      std::chrono::seconds deadline = std::chrono::seconds(60)) {
    BuildSettings settings = BuildSettings::from_build();
    settings.request_timeout = timeout;
    settings.update_timeout = timeout;
    settings.request_deadline = deadline;
    return make_client(server, std::move(settings));
  }

  // A Client whose server is `server`, with these settings, the fixture's clock and launcher.
  std::unique_ptr<Client> make_client(const std::string& server, BuildSettings settings) {
    Connections env;
    env.clock = clock;
    env.launcher = launcher;
    env.build_settings = std::move(settings);
    auto client = std::make_unique<Client>(std::move(env));
    client->set_server(server);
    return client;
  }

  std::string config_text() const { return slurp(sandbox.config_path()); }
  Json saved_config() const { return Json::parse(config_text()); }
  std::vector<Json> events(const std::string& name) const {
    return events_named(sandbox.data_dir() / "client.log.jsonl", name);
  }

  Sandbox sandbox;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
};

}  // namespace kestrova::test
