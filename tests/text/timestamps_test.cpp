/*
 * Checks that timestamps are written, shown and read in UTC, under a local zone chosen to expose
 * any use of local time. The tests walk tables of inputs and expected results, with a trace that
 * names the failing row; one test instead writes the current moment and reads it back. Fractions
 * meet three rules: writing a moment rounds down, showing seconds cuts towards zero, and parsing
 * keeps the fraction. A text that cannot be read comes back unchanged from formatting and as
 * nullopt from parsing.
 */
#include "kestrova/text/timestamps.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;

// Runs a test in a local time zone far from UTC (+07:30, no daylight saving), so that any
// use of local time shows up as a wrong result. Tests run on one thread, so changing the
// environment is safe here.
class TimestampsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied before TZ is changed, because setenv may invalidate the storage that
    // getenv's pointer refers to.
    if (const char* tz = std::getenv("TZ")) {  // NOLINT(concurrency-mt-unsafe)
      saved_tz_ = tz;
    }
    // POSIX counts the offset westward from UTC, so the minus sign puts this zone 7.5 hours ahead
    // of UTC.
    set_time_zone("XYZ-07:30");
  }
  // googletest runs this after a failed test too, so the changed zone does not leak into later
  // tests.
  void TearDown() override { set_time_zone(saved_tz_); }

 private:
  // Sets TZ, or removes it for nullopt, then has tzset make the C library take up the change.
  static void set_time_zone(const std::optional<std::string>& tz) {
    if (tz) {
      ::setenv("TZ", tz->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    }
    ::tzset();
  }

  // nullopt means TZ was not set before the test. An empty string could not stand for that, since
  // TZ may also be set to an empty value.
  std::optional<std::string> saved_tz_;
};

// The moment is rounded down to a whole second, not cut towards zero. Half a second before the
// epoch is -0.5, which gives second -1 and so 23:59:59 in 1969.
TEST_F(TimestampsTest, UtcNowDropsTheFraction) {
  constexpr auto may1 = sys_days{2024y / 5 / 1};
  const struct {
    system_clock::time_point moment;
    const char* expected;
  } cases[] = {
      {may1 + 12h + 999ms, "2024-05-01T12:00:00+00:00"},
      {may1 + 23h + 59min + 59s + 999999us, "2024-05-01T23:59:59+00:00"},
      {sys_days{2024y / 2 / 29} + 1h + 2min + 3s, "2024-02-29T01:02:03+00:00"},
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      // Before the epoch the second is the one the moment lies in, not the next one.
      {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(utc_now(c.moment), c.expected);
  }
}

TEST_F(TimestampsTest, UtcNowDefaultsToTheCurrentTime) {
  // Rounded down because utc_now drops the fraction: at 100.7 it stores 100, and an unrounded
  // lower bound of 100.7 would fail. The upper bound needs no rounding.
  const double before =
      std::floor(std::chrono::duration<double>(system_clock::now().time_since_epoch()).count());
  const std::optional<double> stored = parse_iso8601(utc_now());
  const double after =
      std::chrono::duration<double>(system_clock::now().time_since_epoch()).count();
  // Stops the test here if the text did not parse, since reading an empty optional below would be
  // undefined.
  ASSERT_TRUE(stored.has_value());
  EXPECT_LE(before, *stored);
  EXPECT_LE(*stored, after);
}

// An offset is subtracted to reach UTC, so 14:00+02:00 becomes 12:00. Without an offset the text
// counts as UTC; read in the fixture's zone, 12:00 would come out as 04:30. A week without a day
// means its Monday, as 2020-W53 gives 2020-12-28.
TEST_F(TimestampsTest, FormatReadsIsoDatesAndTimes) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01 12:00:00 UTC"},
      {"2024-05-01T12:00:00+00:00", "2024-05-01 12:00:00 UTC"},
      {"2024-05-01T14:00:00+02:00", "2024-05-01 12:00:00 UTC"},
      {"2024-05-01T08:00:00-04:00", "2024-05-01 12:00:00 UTC"},
      {"2024-05-01T12:00:00", "2024-05-01 12:00:00 UTC"},
      // The fraction is dropped, never rounded.
      {"2024-05-01T12:00:00.999+00:00", "2024-05-01 12:00:00 UTC"},
      {"2024-05-01T12:00:00.9999999Z", "2024-05-01 12:00:00 UTC"},
      {"2024-05-01T12:00:00,5", "2024-05-01 12:00:00 UTC"},
      {"2024-05-01 12:34", "2024-05-01 12:34:00 UTC"},
      {"2024-05-01T12", "2024-05-01 12:00:00 UTC"},
      {"2024-05-01", "2024-05-01 00:00:00 UTC"},
      {"2024-05-01Z", "2024-05-01 00:00:00 UTC"},
      {"2024-05-01T12:00:00+0530", "2024-05-01 06:30:00 UTC"},
      {"2024-05-01T12:00:00+05", "2024-05-01 07:00:00 UTC"},
      {"2024-05-01T12:00:00+00:00:30", "2024-05-01 11:59:30 UTC"},
      {"20240501T120000Z", "2024-05-01 12:00:00 UTC"},
      {"20240501", "2024-05-01 00:00:00 UTC"},
      {"2024-W18-3T12:00", "2024-05-01 12:00:00 UTC"},
      {"2024W183", "2024-05-01 00:00:00 UTC"},
      {"2020-W53", "2020-12-28 00:00:00 UTC"},
      // Offsets that carry the moment over a day, month or year boundary.
      {"2024-05-01T01:30:00+02:00", "2024-04-30 23:30:00 UTC"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01 00:30:00 UTC"},
      {"2024-03-01T00:30:00+01:00", "2024-02-29 23:30:00 UTC"},
      {"2023-03-01T00:30:00+01:00", "2023-02-28 23:30:00 UTC"},
      {"2024-02-28T23:30:00-23:59", "2024-02-29 23:29:00 UTC"},
      {"2024-02-29T12:00:00Z", "2024-02-29 12:00:00 UTC"},
      {"2000-02-29", "2000-02-29 00:00:00 UTC"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00 UTC"},
      {"9999-12-31T23:59:59Z", "9999-12-31 23:59:59 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The Json and the optional string overloads must agree on every row.
    EXPECT_EQ(format_utc_timestamp(Json(c.text)), c.expected);
    EXPECT_EQ(format_utc_timestamp(std::optional<std::string>(c.text)), c.expected);
  }
}

// Values outside the years 1 to 9999 are held at the nearest end. Infinity and 1e19 exceed any
// 64-bit integer, so the limits must apply before a conversion to one, which would be undefined.
// NaN has no nearest end and gives the dash.
TEST_F(TimestampsTest, FormatOfSecondsCutsTheFractionAndHoldsTheYears) {
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    const char* expected;
  } cases[] = {
      {1714564800, "2024-05-01 12:00:00 UTC"},
      {1714564800.999, "2024-05-01 12:00:00 UTC"},
      {1709168523, "2024-02-29 01:02:03 UTC"},
      {0, "1970-01-01 00:00:00 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {-86400 * 365.0, "1969-01-01 00:00:00 UTC"},
      // The fraction is cut towards zero, before the epoch too.
      {-0.5, "1970-01-01 00:00:00 UTC"},
      {-1.5, "1969-12-31 23:59:59 UTC"},
      // The first and the last second of the four-digit years, and beyond them.
      {-62135596800.0, "0001-01-01 00:00:00 UTC"},
      {-62135596799.5, "0001-01-01 00:00:01 UTC"},
      {-62135596801.0, "0001-01-01 00:00:00 UTC"},
      {-1e300, "0001-01-01 00:00:00 UTC"},
      {-infinity, "0001-01-01 00:00:00 UTC"},
      {253402300799.0, "9999-12-31 23:59:59 UTC"},
      {253402300799.9, "9999-12-31 23:59:59 UTC"},
      {253402300800.0, "9999-12-31 23:59:59 UTC"},
      {1e19, "9999-12-31 23:59:59 UTC"},
      {infinity, "9999-12-31 23:59:59 UTC"},
      {std::nan(""), "–"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Several rows share one expected text, so the input is traced as well.
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_utc_seconds(c.seconds), c.expected);
  }
}

// Covers fields out of range, days that do not exist (1900 was no leap year, 2021 has no week 53),
// basic and extended form mixed in one time, and stray characters around a valid date.
TEST_F(TimestampsTest, FormatKeepsTextsThatAreNoTimestamp) {
  for (const char* text : {
           "tomorrow",
           "2024-05-01T24:00:00",
           "2024-05-01T12:60",
           "2024-05-01T12:00:60",
           "2024-13-01",
           "2024-00-10",
           "2023-02-29",
           "1900-02-29",
           "0000-01-01",
           "2024-5-1",
           "2024-05",
           "2024-05-01T",
           "2024-05-01T12:00:00.",
           "2024-05-01T12:00:00 ",
           " 2024-05-01",
           "2024-05-01T1200:00",
           "2024-05-01T12:0000",
           "2024-05-01T12:00:00z",
           "2024-05-01T12:00:00+24:00",
           "2024-05-01T12:00:00+",
           "2021-W53",
           "2024-W00",
           "2024-W18-8",
           "2024-05-01T12:00:00 UTC",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_utc_timestamp(Json(text)), text);
    EXPECT_EQ(format_utc_timestamp(std::optional<std::string>(text)), text);
    EXPECT_EQ(parse_iso8601(text), std::nullopt);
  }
  // Moments that an offset carries out of the years 1 to 9999 read, but cannot be shown.
  for (const char* text : {"0001-01-01T00:30:00+01:00", "9999-12-31T23:30:00-01:00"}) {
    SCOPED_TRACE(text);
    // With its offset applied, the first text falls at 23:30 on the last day of year 0, so
    // formatting returns it as it came.
    EXPECT_EQ(format_utc_timestamp(Json(text)), text);
  }
}

// Null, empty and zero-like values give the dash. Other numbers are turned into text and then read
// like any text, never as seconds since the epoch: 1714564800 stays as it is, while 20240501 has
// the eight digits of a basic date.
TEST_F(TimestampsTest, FormatOfEmptyAndNonTextValues) {
  const struct {
    Json value;
    const char* expected;
  } cases[] = {
      {nullptr, "–"},
      {"", "–"},
      {0, "–"},
      {0u, "–"},
      {0.0, "–"},
      {false, "–"},
      {Json::array(), "–"},
      {Json::object(), "–"},
      {true, "True"},
      {1714564800, "1714564800"},
      {-5, "-5"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.5, "1.5"},
      {1714564800.25, "1714564800.25"},
      // A number's text form that reads as a basic-form date is one.
      {20240501, "2024-05-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(format_utc_timestamp(c.value), c.expected);
  }
  EXPECT_EQ(format_utc_timestamp(std::optional<std::string>()), "–");
  EXPECT_EQ(format_utc_timestamp(std::optional<std::string>("")), "–");
}

TEST_F(TimestampsTest, ParseGivesSecondsSinceTheEpochWithFraction) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"2024-05-01T12:00:00Z", 1714564800.0},
      {"2024-05-01T14:00:00.25+02:00", 1714564800.25},
      {"2024-05-01T12:00:00", 1714564800.0},
      {"2024-05-01", 1714521600.0},
      {"1970-01-01T00:00:00.000001Z", 0.000001},
      {"1969-12-31T23:59:59.5", -0.5},
      // A moment outside the years that can be shown is still a moment.
      {"0001-01-01T00:30:00+01:00", -62135598600.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> seconds = parse_iso8601(c.text);
    ASSERT_TRUE(seconds.has_value());
    EXPECT_DOUBLE_EQ(*seconds, c.expected);
  }
}

}  // namespace
}  // namespace kestrova
