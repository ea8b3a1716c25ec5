// The history's statistics: the numbers of small histories, the rules of the figures.
#include "kestrova/core/history/statistics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/text/timestamps.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"
#include "testkit/statistics_client.hpp"

namespace kestrova {
namespace {

using test::slurp;
using test::spit;

using test::record;

std::string repeated(int times, const std::string& line) {
  std::string out;
  for (int i = 0; i < times; ++i) out += line;
  return out;
}

using StatisticsTest = test::StatisticsClient;

constexpr const char* kEmpty =
    R"({"records":0,"up":0,"down":0,"availability_percent":null,"latency_ms":null,)"
    R"("first_checked_at":null,"last_checked_at":null,"errors":{},"days":[]})";

TEST_F(StatisticsTest, TheNumbersOfSmallHistories) {
  const std::string may1 = "\"2024-05-01T10:00:00+00:00\"";
  const struct {
    const char* name;
    std::string history;
    std::optional<std::int64_t> days;
    std::string expected;
  } cases[] = {
      {"no history", "", std::nullopt, kEmpty},
      {"no record among the lines", "[1]\nnot json\n{\"a\":\n", std::nullopt, kEmpty},
      {"one record", record("\"up\"", may1, "250"), std::nullopt,
       R"({"records":1,"up":1,"down":0,"availability_percent":100.0,)"
       R"("latency_ms":{"median":250,"p90":250,"max":250},)"
       R"("first_checked_at":"2024-05-01T10:00:00+00:00",)"
       R"("last_checked_at":"2024-05-01T10:00:00+00:00","errors":{},)"
       R"("days":[{"date":"2024-05-01","up":1,"down":0,"median_latency_ms":250}]})"},
      // Sorted 12.5 20 20 20 60: the median is the 3rd, p90 the 5th. A latency that is no
      // number, or of a "down" record, is no latency.
      {"ties and fractions",
       record("\"up\"", may1, "20") + record("\"up\"", may1, "12.5") +
           record("\"up\"", may1, "20") + record("\"up\"", may1, "60") +
           record("\"up\"", may1, "20.0") + record("\"up\"", may1, "null") +
           record("\"up\"", may1, "\"5\"") + record("\"down\"", may1, "1", "\"timeout\""),
       std::nullopt,
       R"({"records":8,"up":7,"down":1,"availability_percent":87.5,)"
       R"("latency_ms":{"median":20,"p90":60,"max":60},)"
       R"("first_checked_at":"2024-05-01T10:00:00+00:00",)"
       R"("last_checked_at":"2024-05-01T10:00:00+00:00","errors":{"timeout":1},)"
       R"("days":[{"date":"2024-05-01","up":7,"down":1,"median_latency_ms":20}]})"},
      // A number beyond the range of a double is null: its record counts, as a latency it is
      // none, as an error class "unknown", as a time unreadable.
      {"numbers beyond the range of a double",
       record("\"up\"", may1, "1e400") + record("\"up\"", may1, "20") +
           record("\"up\"", "1e400", "-1e400") + record("\"down\"", may1, "1e400", "1e400"),
       std::nullopt,
       R"({"records":4,"up":3,"down":1,"availability_percent":75.0,)"
       R"("latency_ms":{"median":20,"p90":20,"max":20},)"
       R"("first_checked_at":"2024-05-01T10:00:00+00:00",)"
       R"("last_checked_at":"2024-05-01T10:00:00+00:00","errors":{"unknown":1},)"
       R"("days":[{"date":"2024-05-01","up":2,"down":1,"median_latency_ms":20}]})"},
      // Two values: the median is the first (position ceil(1)), p90 the second.
      {"a fractional value printed as it is",
       record("\"up\"", may1, "12.5") + record("\"up\"", may1, "7"), std::nullopt,
       R"({"records":2,"up":2,"down":0,"availability_percent":100.0,)"
       R"("latency_ms":{"median":7,"p90":12.5,"max":12.5},)"
       R"("first_checked_at":"2024-05-01T10:00:00+00:00",)"
       R"("last_checked_at":"2024-05-01T10:00:00+00:00","errors":{},)"
       R"("days":[{"date":"2024-05-01","up":2,"down":0,"median_latency_ms":7}]})"},
      // Classes: missing, null and "" are "unknown"; keys sorted. Other states count as
      // records only.
      {"no up",
       record("\"down\"", may1, "30001", "\"timeout\"") + record("\"down\"", may1, "5", "null") +
           record("\"down\"", may1, "5") + record("\"down\"", may1, "5", "\"http_error\"") +
           record("\"down\"", may1, "5", "\"\"") + record("\"maybe\"", may1, "5") +
           record("", may1, "5") + record("\"d\\u006fwn\"", may1, "5", "\"timeout\""),
       std::nullopt,
       R"({"records":8,"up":0,"down":6,"availability_percent":0.0,"latency_ms":null,)"
       R"("first_checked_at":"2024-05-01T10:00:00+00:00",)"
       R"("last_checked_at":"2024-05-01T10:00:00+00:00",)"
       R"("errors":{"http_error":1,"timeout":2,"unknown":3},)"
       R"("days":[{"date":"2024-05-01","up":0,"down":6,"median_latency_ms":null}]})"},
      // 1 of 16 is 6.25 %: half away from zero gives 6.3; 2 of 3 give 66.7.
      {"availability rounded half away from zero",
       record("\"up\"", "", "1") + repeated(15, record("\"down\"", "", "")), std::nullopt,
       R"({"records":16,"up":1,"down":15,"availability_percent":6.3,)"
       R"("latency_ms":{"median":1,"p90":1,"max":1},"first_checked_at":null,)"
       R"("last_checked_at":null,"errors":{"unknown":15},"days":[]})"},
      {"two of three", repeated(2, record("\"up\"", "", "")) + record("\"down\"", "", ""),
       std::nullopt,
       R"({"records":3,"up":2,"down":1,"availability_percent":66.7,"latency_ms":null,)"
       R"("first_checked_at":null,"last_checked_at":null,"errors":{"unknown":1},"days":[]})"},
      // Unreadable times count everywhere but in the dates; "Z", fractions and offsets are
      // read, and the stored form is UTC to the second.
      {"unreadable times and other forms",
       record("\"up\"", "\"yesterday\"", "1") + record("\"up\"", "12345", "2") +
           record("\"up\"", "", "3") + record("\"up\"", "\"\"", "4") +
           record("\"up\"", "\"2024-05-01T23:59:59.9Z\"", "5") +
           record("\"up\"", "\"2024-05-02T01:30:00+02:00\"", "6"),
       std::nullopt,
       R"({"records":6,"up":6,"down":0,"availability_percent":100.0,)"
       R"("latency_ms":{"median":3,"p90":6,"max":6},)"
       R"("first_checked_at":"2024-05-01T23:30:00+00:00",)"
       R"("last_checked_at":"2024-05-01T23:59:59+00:00","errors":{},)"
       R"("days":[{"date":"2024-05-01","up":2,"down":0,"median_latency_ms":5}]})"},
      // Out of order, around midnight UTC: the dates oldest first, each with its median.
      {"days across midnight",
       record("\"up\"", "\"2024-04-30T23:59:59+00:00\"", "100") +
           record("\"down\"", "\"2024-05-01T00:00:00+00:00\"", "9", "\"network_error\"") +
           record("\"up\"", "\"2024-05-01T00:00:01Z\"", "300") +
           record("\"up\"", "\"2024-04-30T00:00:00+00:00\"", "200") +
           record("\"up\"", "\"2024-04-28T12:00:00+00:00\"", "null"),
       std::nullopt,
       R"({"records":5,"up":4,"down":1,"availability_percent":80.0,)"
       R"("latency_ms":{"median":200,"p90":300,"max":300},)"
       R"("first_checked_at":"2024-04-28T12:00:00+00:00",)"
       R"("last_checked_at":"2024-05-01T00:00:01+00:00","errors":{"network_error":1},)"
       R"("days":[{"date":"2024-04-28","up":1,"down":0,"median_latency_ms":null},)"
       R"({"date":"2024-04-30","up":2,"down":0,"median_latency_ms":100},)"
       R"({"date":"2024-05-01","up":1,"down":1,"median_latency_ms":300}]})"},
      // The clock stands at 2024-05-01T12:00:00Z: one day back is 2024-04-30T12:00:00Z, which
      // is within, and so is the clock's own second (its fraction dropped, as the record's
      // is); a time that cannot be read is not, nor a time ahead of the clock.
      {"--days 1",
       record("\"up\"", "\"2024-04-30T11:59:59Z\"", "1") +
           record("\"up\"", "\"2024-04-30T12:00:00Z\"", "2") +
           record("\"down\"", "\"2024-05-01T11:00:00Z\"", "3", "\"timeout\"") +
           record("\"up\"", "\"soon\"", "4") + record("\"up\"", "\"2024-05-01T12:00:00.9Z\"", "5") +
           record("\"up\"", "\"2024-05-01T12:00:01Z\"", "6") +
           record("\"down\"", "\"2100-01-01T00:00:00Z\"", "", "\"future\"") +
           record("\"up\"", "\"9999-12-31T23:59:59Z\"", "8"),
       1,
       R"({"records":3,"up":2,"down":1,"availability_percent":66.7,)"
       R"("latency_ms":{"median":2,"p90":5,"max":5},)"
       R"("first_checked_at":"2024-04-30T12:00:00+00:00",)"
       R"("last_checked_at":"2024-05-01T12:00:00+00:00","errors":{"timeout":1},)"
       R"("days":[{"date":"2024-04-30","up":1,"down":0,"median_latency_ms":2},)"
       R"({"date":"2024-05-01","up":1,"down":1,"median_latency_ms":5}]})"},
      {"--days 2 takes the day before too",
       record("\"up\"", "\"2024-04-29T12:00:00Z\"", "1") +
           record("\"up\"", "\"2024-04-29T11:00:00Z\"", "2"),
       2,
       R"({"records":1,"up":1,"down":0,"availability_percent":100.0,)"
       R"("latency_ms":{"median":1,"p90":1,"max":1},)"
       R"("first_checked_at":"2024-04-29T12:00:00+00:00",)"
       R"("last_checked_at":"2024-04-29T12:00:00+00:00","errors":{},)"
       R"("days":[{"date":"2024-04-29","up":1,"down":0,"median_latency_ms":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(client.history_path());
    if (!c.history.empty()) spit(client.history_path(), c.history);
    EXPECT_EQ(client.statistics(c.days).dump(), Json::parse(c.expected).dump());
    EXPECT_EQ(streamed(c.days), to_output_json(client.statistics(c.days)));
  }
  EXPECT_THROW(client.statistics(0), Error);
}

TEST(StatisticsRulesTest, LongErrorClassesAreCutOnACharacterBoundary) {
  const std::string a200(200, 'a');
  const std::string a199(199, 'a');
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"200 characters", a200, a200},
      {"201 characters", a200 + "b", a200 + "…"},
      {"200 two-byte characters", repeated(200, "ä"), repeated(200, "ä")},
      {"201 two-byte characters", repeated(201, "ä"), repeated(200, "ä") + "…"},
      {"a four-byte character the 200th", a199 + "😀x", a199 + "😀…"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_error_class(c.text), c.shown) << c.name;
}

TEST_F(StatisticsTest, LongErrorClassesAreCountedAndShownCut) {
  const std::string a200(200, 'a');
  const std::string a199(199, 'a');
  const std::string may1 = "\"2024-05-01T10:00:00Z\"";
  const auto down = [&](const std::string& error_class) {
    return record("\"down\"", may1, "", error_class);
  };
  // Escapes stand for one character each, a surrogate pair for one as well.
  spit(client.history_path(), down("\"" + a200 + "tail one\"") + down("\"" + a200 + "tail two\"") +
                                  down("\"" + repeated(199, "\\u0061") + "\\ud83d\\ude00more\"") +
                                  down("\"\\u00e4\\n\\\"x\"") +
                                  down("\"" + repeated(200, "\\/") + "\"") +
                                  down(std::string(250, '1')));
  const std::map<std::string, std::uint64_t> expected = {{a200 + "…", 2},
                                                         {a199 + "😀…", 1},
                                                         {"ä\n\"x", 1},
                                                         {std::string(200, '/'), 1},
                                                         {std::string(200, '1') + "…", 1}};
  EXPECT_EQ(history_statistics(client.history_path()).errors, expected);

  const std::string page = slurp(client.open_statistics());
  EXPECT_NE(page.find("<title>" + a200 + "…: 2 (33.3 %)</title>"), std::string::npos);
  EXPECT_EQ(page.find(a200 + "t"), std::string::npos);
}

TEST(StatisticsRulesTest, NearestRankAndAvailability) {
  EXPECT_EQ(nearest_rank(50, 1), 1u);
  EXPECT_EQ(nearest_rank(50, 4), 2u);
  EXPECT_EQ(nearest_rank(50, 5), 3u);
  EXPECT_EQ(nearest_rank(90, 10), 9u);
  EXPECT_EQ(nearest_rank(90, 11), 10u);
  EXPECT_EQ(nearest_rank(100, 7), 7u);
  EXPECT_EQ(availability_percent(0, 0), std::nullopt);
  EXPECT_EQ(availability_percent(1999, 1), 100.0);  // 99.95 rounds up
  EXPECT_EQ(availability_percent(1998, 2), 99.9);
  EXPECT_EQ(availability_percent(1, 1999), 0.1);  // 0.05 rounds away from zero
}

}  // namespace
}  // namespace kestrova
