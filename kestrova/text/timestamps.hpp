// The two forms of timestamps: the stored form "YYYY-MM-DDTHH:MM:SS+00:00" and the display
// form "YYYY-MM-DD HH:MM:SS UTC".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova {

// The given moment (default: now) in UTC to the whole second, the fraction dropped, in the
// stored form, e.g. 2024-05-01T12:00:00+00:00.
std::string utc_now(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The display form of any value: absent, null, "", 0 and false give "–" (U+2013); a text
// (or another value's text form) that reads as an ISO 8601 date or date and time, with
// optional fraction and offset ("Z" counts as +00:00, no offset as UTC), gives
// "YYYY-MM-DD HH:MM:SS UTC" in UTC; anything else gives its text form unchanged.
std::string format_utc_timestamp(const nlohmann::ordered_json& value);
std::string format_utc_timestamp(const std::optional<std::string>& value);

// The display form of a moment in seconds since the epoch (UTC): the fraction cut off towards
// zero, a moment before the year 1 or after the year 9999 held at the first or last second
// that the form can show. NaN, which names no moment, gives "–".
std::string format_utc_seconds(double seconds);

// The stored form of a whole second since the epoch (UTC); absent outside the years 1 to 9999,
// which the form cannot show.
std::optional<std::string> stored_utc_seconds(std::int64_t seconds);

// Reads an ISO 8601 date or date and time as above and returns seconds since the epoch
// (UTC), with the fraction; absent when the text does not read as one.
std::optional<double> parse_iso8601(const std::string& text);

// The same forms, but a date and time without an offset is the computer's local time (a date
// alone its local midnight), as the assignment times of the coordination server are read.
std::optional<double> parse_iso8601_local(const std::string& text);

}  // namespace kestrova
