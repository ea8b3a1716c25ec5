// The location cell and the location modes.
#include <gtest/gtest.h>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/location/location.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

struct CellCase {
  double latitude;
  double longitude;
  const char* cell;
};

TEST(CoarseCellTest, SnapsToTheGridWithThreeDecimals) {
  const CellCase cases[] = {
      {52.52, 13.405, "52.551,13.434"},
      {-33.8688, 151.2093, "-33.866,151.248"},
      {0, 0, "0.000,0.000"},
      // A zero index is written without a sign, also for negative coordinates.
      {-0.04, -0.04, "0.000,0.000"},
      {-0.0, -0.0, "0.000,0.000"},
      {1e-300, -1e-300, "0.000,0.000"},
      // Ties go to the even index, on both sides of zero: 0.5 -> 0, 2.5 -> 2, 3.5 -> 4.
      {0.044915558749550846, 0.044915558749550846, "0.000,0.000"},
      {-0.044915558749550846, -0.044915558749550846, "0.000,0.000"},
      {0.22457779374775422, 0.22457779374775422, "0.180,0.180"},
      {-0.22457779374775422, -0.22457779374775422, "-0.180,-0.180"},
      {0.31440891124685594, 0, "0.359,0.000"},
      {-0.31440891124685594, 0, "-0.359,0.000"},
      // The longitude step follows the latitude until it reaches 0.5 degrees near 79.65.
      {79.6, 10.3, "79.590,10.450"},
      {79.7, 10.3, "79.680,10.500"},
      {80, 10.3, "80.040,10.500"},
      {80, 10.2, "80.040,10.000"},
      {-80, -10.3, "-80.040,-10.500"},
      // No range check and no wrapping.
      {90, 180, "90.011,180.000"},
      {-90, -180, "-90.011,-180.000"},
      {89.99, 179.9, "90.011,180.000"},
      {0, 180, "0.000,180.022"},
      {100, 0, "99.982,0.000"},
  };
  for (const CellCase& c : cases) {
    EXPECT_EQ(coarse_cell(c.latitude, c.longitude), c.cell)
        << "latitude " << c.latitude << ", longitude " << c.longitude;
  }
}

TEST(CoarseCellTest, LargeValuesAreWrittenWithoutExponent) {
  const std::string cell = coarse_cell(0, 1e20);
  EXPECT_EQ(cell.find_first_of("eE"), std::string::npos) << cell;
  EXPECT_TRUE(cell.ends_with(".000")) << cell;
}

class SetLocationTest : public ::testing::Test {
 protected:
  // A store whose mode and cell are `mode` and `cell`.
  void start_with(const std::string& mode, const std::optional<std::string>& cell) {
    store.update([&](Config& c) {
      c.location_mode = mode;
      c.location_cell = cell;
    });
  }
  Json stored() { return Json::parse(test::slurp(sandbox.config_path())); }

  test::Sandbox sandbox;
  const Context context;
  ConfigStore store{context};
};

TEST_F(SetLocationTest, CoordinatesDecideTheCellInEveryMode) {
  struct Case {
    const char* mode;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::string> cell;  // expected after the call
  };
  const std::optional<std::string> before = "1.000,2.000";
  const Case cases[] = {
      {"ip", std::nullopt, std::nullopt, std::nullopt},
      {"ip", 52.52, std::nullopt, std::nullopt},
      {"ip", 52.52, 13.405, "52.551,13.434"},
      {"manual", 52.52, 13.405, "52.551,13.434"},
      {"manual", 52.52, std::nullopt, before},
      {"manual", std::nullopt, 13.405, before},
      {"manual", std::nullopt, std::nullopt, before},
      {"browser", std::nullopt, std::nullopt, before},
      {"browser", -33.8688, 151.2093, "-33.866,151.248"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    start_with("ip", before);
    set_location(store, c.mode, c.latitude, c.longitude);
    EXPECT_EQ(store.config().location_mode, c.mode);
    EXPECT_EQ(store.config().location_cell, c.cell);
    // Saved at once.
    EXPECT_EQ(stored()["location_mode"], c.mode);
    EXPECT_EQ(stored()["location_cell"], c.cell ? Json(*c.cell) : Json(nullptr));
  }
}

TEST_F(SetLocationTest, UnknownModesChangeNothing) {
  start_with("manual", "1.000,2.000");
  const std::string saved = test::slurp(sandbox.config_path());
  for (const char* mode : {"IP", "Manual", "gps", "", " ip"}) {
    SCOPED_TRACE(mode);
    try {
      set_location(store, mode, 52.52, 13.405);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "The location mode must be manual, browser, or ip.");
    }
    EXPECT_EQ(store.config().location_mode, "manual");
    EXPECT_EQ(store.config().location_cell, "1.000,2.000");
    EXPECT_EQ(test::slurp(sandbox.config_path()), saved);
  }
}

}  // namespace
}  // namespace kestrova
