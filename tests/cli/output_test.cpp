// What the command line prints: the JSON output form without secrets.
#include <gtest/gtest.h>

#include <sstream>

#include "kestrova/cli/output.hpp"

namespace kestrova::cli {
namespace {

TEST(OutputTest, SecretsAreRemovedAtEveryDepthAndOtherKeysKeepTheirOrder) {
  const Json reply = Json::parse(R"({
    "z": 1, "client_secret": "s", "assignment": {"lease_token": "t", "lease_id": "L",
    "due_at": "2024-05-01T12:00:00+00:00"}, "list": [{"client_secret": "s", "b": 2, "a": 1},
    [{"lease_token": "t"}], "lease_token"], "a": "ä"})");
  std::ostringstream out;
  print_json(out, reply);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"z\": 1,\n"
            "  \"assignment\": {\n"
            "    \"lease_id\": \"L\",\n"
            "    \"due_at\": \"2024-05-01T12:00:00+00:00\"\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"b\": 2,\n"
            "      \"a\": 1\n"
            "    },\n"
            "    [\n"
            "      {}\n"
            "    ],\n"
            "    \"lease_token\"\n"
            "  ],\n"
            "  \"a\": \"ä\"\n"
            "}\n");
}

TEST(OutputTest, ValuesThatAreNoObjectsPassUnchanged) {
  for (const char* text : {"[]", "{}", "null", "\"client_secret\"", "1.5", "[1, \"x\"]"}) {
    EXPECT_EQ(safe_output(Json::parse(text)), Json::parse(text)) << text;
  }
  std::ostringstream out;
  print_json(out, Json::array());
  EXPECT_EQ(out.str(), "[]\n");
}

}  // namespace
}  // namespace kestrova::cli
