// The conversions of JSON values into the client's values: truth values, the whole numbers
// of replies, the tray's counts and the whole numbers of config.json.
#include "kestrova/core/state/json_values.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "kestrova/core/base/errors.hpp"

namespace kestrova {
namespace {

TEST(JsonValues, TruthValues) {
  for (const char* falsy : {"false", "null", "0", "0.0", R"("")", "[]", "{}"}) {
    EXPECT_FALSE(json_truth(Json::parse(falsy))) << falsy;
  }
  for (const char* truthy :
       {"true", "1", "-1", "0.1", R"("false")", R"("0")", "[0]", R"({"a":0})"}) {
    EXPECT_TRUE(json_truth(Json::parse(truthy))) << truthy;
  }
}

TEST(JsonValues, ReplyWholeNumbers) {
  struct Case {
    const char* json;
    std::int64_t expected;
  };
  for (const Case& c : std::vector<Case>{{"12", 12},
                                         {"12.7", 12},
                                         {"-3.9", -3},
                                         {"0.5", 0},
                                         {"true", 1},
                                         {"false", 0},
                                         {R"("7")", 7},
                                         {R"("  7 \n")", 7},
                                         {R"("-4")", -4},
                                         {R"("+4")", 4},
                                         {R"("-9223372036854775808")", INT64_MIN},
                                         {"9223372036854775807", 9223372036854775807},
                                         // Beyond 64 bits: held at the nearest end.
                                         {"9223372036854775808", INT64_MAX},
                                         {"18446744073709551615", INT64_MAX},
                                         {"1e19", INT64_MAX},
                                         {"1e300", INT64_MAX},
                                         {"-1e300", INT64_MIN},
                                         {"-9223372036854775809", INT64_MIN},
                                         {"9.2233720368547758e18", INT64_MAX},
                                         {R"("9223372036854775808")", INT64_MAX},
                                         {R"("-9223372036854775809")", INT64_MIN},
                                         {R"(" 99999999999999999999999999999 ")", INT64_MAX}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(reply_whole_number(Json::parse(c.json)), c.expected);
  }
  // Infinite, as a double too small for the number leaves it.
  EXPECT_EQ(reply_whole_number(Json(std::numeric_limits<double>::infinity())), INT64_MAX);
  EXPECT_EQ(reply_whole_number(Json(-std::numeric_limits<double>::infinity())), INT64_MIN);
  EXPECT_EQ(reply_whole_number(Json(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
  for (const char* bad : {"null", R"("")", R"("7.5")", R"("seven")", R"("+-7")", R"("1 2")", "[]",
                          "{}", "[7]", R"("1e19")", R"("-")"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(reply_whole_number(Json::parse(bad)), std::nullopt);
  }
}

TEST(JsonValues, ReplyCounts) {
  const struct {
    const char* json;
    std::int64_t count;
  } cases[] = {
      {"null", 0},
      {"false", 0},
      {"true", 1},
      {"0", 0},
      {"4", 4},
      {"7.9", 7},
      {"-3", 0},
      {"-7.9", 0},
      {"\"12\"", 12},
      {"\" 12 \"", 12},
      {"\"\"", 0},
      {"[]", 0},
      {"{}", 0},
      {"\"-5\"", 0},
      {"\"+5\"", 5},
      {"0.2", 0},
      {"1e3", 1000},
      // Too large for 64 bits: very many.
      {"1e300", INT64_MAX},
      {"18446744073709551615", INT64_MAX},
      {"\"9300000000000000000\"", INT64_MAX},
      {"\"99999999999999999999999\"", INT64_MAX},
      {"\"9223372036854775807\"", INT64_MAX},
      {"\"-99999999999999999999999\"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_count(Json::parse(c.json)), c.count) << c.json;
  EXPECT_EQ(reply_count(Json(std::numeric_limits<double>::infinity())), INT64_MAX);
  for (const char* bad : {"\"abc\"", "\"7.9\"", "\"1 2\"", "[1]", "{\"a\": 1}", "\"-\"", "\" \""}) {
    EXPECT_THROW(reply_count(Json::parse(bad)), ReplyError) << bad;
  }
}

TEST(JsonValues, StoredWholeNumbers) {
  const struct {
    const char* json;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"5", 5},
      {"-5", -5},
      {"5.0", 5},
      {"5.5", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1e19", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stored_whole_number(Json::parse(c.json)), c.expected) << c.json;
}

}  // namespace
}  // namespace kestrova
