// The rows of the configuration table: each name in config.json reaches its own member, in
// saving, loading, comparing and merging.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrova/core/state/config.hpp"

namespace kestrova {
namespace {

// Every field away from its default, each with a value of its own.
Config every_field_set() {
  Config c;
  c.server = "https://s.example";
  c.installation_id = "id";
  c.client_secret = "secret";
  c.location_mode = "manual";
  c.location_cell = "48.000,11.000";
  c.last_map_opened = 1.5;
  c.next_poll_at = 2;
  c.last_server_contact_at = "contact";
  c.pending_assignment = Json{{"lease_id", "l"}};
  c.last_update_check_date = "2024-01-01";
  c.last_update_notice_date = "2024-01-02";
  c.latest_version = "9.9.9";
  c.messages_10d = 7;
  c.eligible = true;
  c.viewer_allowed = false;
  c.viewer_grace_until = "grace";
  c.participation_expires_at = 3;
  c.language = "de";
  return c;
}

TEST(ConfigTableTest, EveryFieldIsSavedUnderItsNameAndReadBackIntoItsMember) {
  const Config c = every_field_set();
  const std::string saved = config_to_json(c).dump();
  EXPECT_EQ(saved,
            R"({"server":"https://s.example","installation_id":"id","client_secret":"secret",)"
            R"("location_mode":"manual","location_cell":"48.000,11.000","last_map_opened":1.5,)"
            R"("next_poll_at":2,"last_server_contact_at":"contact",)"
            R"("pending_assignment":{"lease_id":"l"},"last_update_check_date":"2024-01-01",)"
            R"("last_update_notice_date":"2024-01-02","latest_version":"9.9.9",)"
            R"("messages_10d":7,"eligible":true,"viewer_allowed":false,)"
            R"("viewer_grace_until":"grace","participation_expires_at":3,"language":"de"})");

  const Config again = config_from_json(Json::parse(saved), Config{});
  EXPECT_EQ(config_to_json(again).dump(), saved);
  EXPECT_TRUE(differing_fields(again, c).none());
  EXPECT_TRUE(differing_fields(Config{}, c).all());

  for (std::size_t i = 0; i < CONFIG_FIELDS.size(); ++i) {
    const std::string_view name = CONFIG_FIELDS[i];
    SCOPED_TRACE(name);
    ConfigFieldSet one;
    one.set(i);
    const Config merged = overlay_fields(Config{}, c, one);
    EXPECT_EQ(differing_fields(Config{}, merged), one);
    EXPECT_EQ(config_to_json(merged)[std::string(name)], config_to_json(c)[std::string(name)]);
  }
}

// A set named by members holds the rows of those members, also where other rows share the
// member's type: merged over the defaults, exactly the named fields take their values.
TEST(ConfigTableTest, ASetNamedByMembersHoldsTheirRows) {
  const struct {
    ConfigFieldSet set;
    std::vector<std::string> names;
  } cases[] = {
      {config_fields(&Config::server), {"server"}},
      {config_fields(&Config::language), {"language"}},
      {config_fields(&Config::location_cell, &Config::last_server_contact_at),
       {"location_cell", "last_server_contact_at"}},
      {config_fields(&Config::next_poll_at), {"next_poll_at"}},
      {config_fields(&Config::viewer_grace_until), {"viewer_grace_until"}},
      {config_fields(&Config::pending_assignment, &Config::participation_expires_at),
       {"pending_assignment", "participation_expires_at"}},
      {config_fields(&Config::viewer_allowed), {"viewer_allowed"}},
  };
  const Config c = every_field_set();
  const Json all = config_to_json(c);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.names.front());
    const Json merged = config_to_json(overlay_fields(Config{}, c, each.set));
    EXPECT_EQ(each.set.count(), each.names.size());
    for (const std::string_view field : CONFIG_FIELDS) {
      const std::string name(field);
      const bool named = std::find(each.names.begin(), each.names.end(), name) != each.names.end();
      EXPECT_EQ(merged[name], named ? all[name] : config_to_json(Config{})[name]) << name;
    }
  }
}

}  // namespace
}  // namespace kestrova
