// The `location` sub-command as a whole process.
#include <gtest/gtest.h>

#include "kestrova/text/json_forms.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::ProcessResult;

class LocationCommandTest : public ::testing::Test {
 protected:
  ProcessResult kestrova(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.env = sandbox.child_env();
    return test::run_process(test::built_program("kestrova"), args, options);
  }
  Json config() { return Json::parse(test::slurp(sandbox.config_path())); }

  test::Sandbox sandbox;
};

TEST_F(LocationCommandTest, ManualNeedsBothCoordinatesAndTakesNegativeValues) {
  ProcessResult r =
      kestrova({"location", "manual", "--latitude", "-33.8688", "--longitude", "151.2093"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Location method saved. Exact coordinates are not transmitted.\n");
  EXPECT_EQ(config()["location_mode"], "manual");
  EXPECT_EQ(config()["location_cell"], "-33.866,151.248");

  const std::string saved = test::slurp(sandbox.config_path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"location", "manual", "--latitude", "50.1"},
        {"location", "manual", "--longitude", "-8.2"},
        {"location", "manual"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    r = kestrova(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: manual requires --latitude and --longitude.\n");
    EXPECT_EQ(test::slurp(sandbox.config_path()), saved);
  }

  kestrova({"language", "de"});
  r = kestrova({"location", "manual", "--lat", "50.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Fehler: Für manual sind --latitude und --longitude erforderlich.\n");
}

TEST_F(LocationCommandTest, IpPassesGivenCoordinatesOnAndClearsWithoutThem) {
  ProcessResult r = kestrova({"location", "ip", "--latitude=52.52", "--longitude", "13.405"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(config()["location_mode"], "ip");
  EXPECT_EQ(config()["location_cell"], "52.551,13.434");

  r = kestrova({"location", "ip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Location method saved. Exact coordinates are not transmitted.\n");
  EXPECT_TRUE(config()["location_cell"].is_null());
}

TEST_F(LocationCommandTest, MalformedArgumentsAreUsageErrors) {
  kestrova({"location", "manual", "--latitude", "1", "--longitude", "2"});
  const std::string saved = test::slurp(sandbox.config_path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"location", "IP"},
        {"location"},
        {"location", "manual", "--latitude", "north", "--longitude", "2"},
        {"location", "manual", "--latitude", "nan", "--longitude", "2"},
        {"location", "manual", "--latitude", "--longitude", "2"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult r = kestrova(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("usage: kestrova location")) << r.err;
    EXPECT_EQ(test::slurp(sandbox.config_path()), saved);
  }
}

}  // namespace
}  // namespace kestrova
