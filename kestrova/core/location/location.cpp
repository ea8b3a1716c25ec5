#include "kestrova/core/location/location.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/i18n/catalogue.hpp"

namespace kestrova {
namespace {

// The multiple of `step` nearest to `value`. nearbyint rounds in the default mode, to
// nearest with ties to even, so half a step gives index 0 and two and a half steps index 2.
double snap(double value, double step) { return std::nearbyint(value / step) * step; }

// Fixed point with three decimals, correctly rounded from the exact binary value; a value
// that reads as zero is written without its sign.
std::string three_decimals(double value) {
  const int size = std::snprintf(nullptr, 0, "%.3f", value);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.3f", value);
  text.resize(static_cast<std::size_t>(size));
  if (text == "-0.000") text.erase(0, 1);
  return text;
}

}  // namespace

std::string coarse_cell(double latitude, double longitude) {
  const double lon_step =
      10.0 / std::max(20.0, 111.32 * std::fabs(std::cos(latitude * (std::numbers::pi / 180.0))));
  return three_decimals(snap(latitude, LAT_STEP)) + "," + three_decimals(snap(longitude, lon_step));
}

bool valid_location_mode(std::string_view mode) {
  return mode == "ip" || mode == "manual" || mode == "browser";
}

bool valid_coordinates(double latitude, double longitude) {
  // Written so that NaN fails every comparison and so the check.
  return latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0;
}

std::optional<std::string> location_cell_for(std::string_view mode, std::optional<double> latitude,
                                             std::optional<double> longitude,
                                             const std::optional<std::string>& current) {
  if (latitude && longitude) return coarse_cell(*latitude, *longitude);
  if (mode == "ip") return std::nullopt;
  return current;
}

void set_location(ConfigStore& store, std::string_view mode, std::optional<double> latitude,
                  std::optional<double> longitude) {
  if (!valid_location_mode(mode)) throw Error(i18n::tr(store.language(), "invalid_location_mode"));
  if (latitude && longitude && !valid_coordinates(*latitude, *longitude)) {
    throw Error(i18n::tr(store.language(), "invalid_coordinates"));
  }
  store.update(
      [&](Config& c) {
        c.location_mode = std::string(mode);
        c.location_cell = location_cell_for(mode, latitude, longitude, c.location_cell);
      },
      config_fields(&Config::location_mode, &Config::location_cell));
}

}  // namespace kestrova
