// Location modes and the coarse location cell. Exact coordinates never leave this unit: they
// are rounded to a cell of about 10 km before anything stores or sends them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/state/config_store.hpp"

namespace kestrova {

// The latitude step of the cell grid: 10 km at 111.32 km per degree.
inline constexpr double LAT_STEP = 0.08983111749910169;

// The cell of a position as "lat,lon", each coordinate with exactly three decimals, e.g.
// "52.551,13.434". The latitude is snapped to multiples of LAT_STEP and the longitude to
// multiples of 10 / max(20, 111.32 * |cos(latitude)|), in double precision, the index
// rounded to the nearest whole number with ties to the even one; a zero is always written
// "0.000", never "-0.000". No range check and no wrapping: latitude 90 gives "90.011".
std::string coarse_cell(double latitude, double longitude);

// True for the three location modes "ip", "manual" and "browser" (exactly, lower case).
bool valid_location_mode(std::string_view mode);

// True for a finite latitude from -90 to 90 and a finite longitude from -180 to 180.
bool valid_coordinates(double latitude, double longitude);

// The cell that set_location stores: the cell of the pair when both coordinates are given
// (in every mode), none in mode "ip" without both, otherwise `current` unchanged.
std::optional<std::string> location_cell_for(std::string_view mode, std::optional<double> latitude,
                                             std::optional<double> longitude,
                                             const std::optional<std::string>& current);

// Sets the location mode and, from the coordinates, the cell, and saves: both given gives
// their cell in every mode, mode "ip" without both clears it, "manual" and "browser" without
// both keep it. Throws Error with the localised text (invalid_location_mode) for any other
// mode than "ip", "manual", "browser", and (invalid_coordinates) for a pair that
// valid_coordinates refuses; nothing changes then.
void set_location(ConfigStore& store, std::string_view mode,
                  std::optional<double> latitude = std::nullopt,
                  std::optional<double> longitude = std::nullopt);

}  // namespace kestrova
