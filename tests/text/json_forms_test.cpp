#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/json_forms_internal.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

using Form = std::string (*)(const Json&);

struct NamedForm {
  const char* name;
  Form form;
};

// The forms that write characters outside ASCII as themselves.
const std::vector<NamedForm> kPlainForms = {
    {"config", to_config_json}, {"jsonl", to_jsonl}, {"archive", to_archive_json}};

// Keys out of order, nesting in both directions, empty containers, a key and a value that
// need escapes and characters outside ASCII.
const Json kNested = Json::parse(
    R"({"b": 1, "a": [false, {"y": null, "x": 2.5}, [], {}], "ä\"k": "€/\n", "e": {}})");

TEST(JsonFormsTest, EachFormLaysOutANestedValue) {
  const std::string config = R"({
  "b": 1,
  "a": [
    false,
    {
      "y": null,
      "x": 2.5
    },
    [],
    {}
  ],
  "ä\"k": "€/\n",
  "e": {}
})";
  const struct {
    const char* name;
    Form form;
    std::string expected;
  } cases[] = {
      {"config", to_config_json, config},
      {"output", to_output_json, config + "\n"},
      {"jsonl", to_jsonl, R"({"b":1,"a":[false,{"y":null,"x":2.5},[],{}],"ä\"k":"€/\n","e":{}})"},
      {"request", to_request_body,
       R"({"b": 1, "a": [false, {"y": null, "x": 2.5}, [], {}], "\u00e4\"k": "\u20ac/\n", "e": {}})"},
      {"archive", to_archive_json,
       R"({"a": [false, {"x": 2.5, "y": null}, [], {}], "b": 1, "e": {}, "ä\"k": "€/\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.form(kNested), c.expected);
  }
}

TEST(JsonFormsTest, TopLevelScalarsAndEmptyContainersStandAlone) {
  const struct {
    Json value;
    std::string expected;
  } cases[] = {
      {Json(), "null"},   {Json(true), "true"},   {Json("x"), R"("x")"}, {Json(-7), "-7"},
      {Json(0.5), "0.5"}, {Json::object(), "{}"}, {Json::array(), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(to_config_json(c.value), c.expected);
    EXPECT_EQ(to_output_json(c.value), c.expected + "\n");
    EXPECT_EQ(to_jsonl(c.value), c.expected);
    EXPECT_EQ(to_request_body(c.value), c.expected);
    EXPECT_EQ(to_archive_json(c.value), c.expected);
  }
}

TEST(JsonFormsTest, EscapesStrings) {
  const struct {
    const char* name;
    std::string input;
    std::string plain;    // config, JSON lines, archive
    std::string request;  // ASCII only
  } cases[] = {
      {"empty", "", "", ""},
      {"quote and backslash", R"(a"b\c)", R"(a\"b\\c)", R"(a\"b\\c)"},
      {"named controls", "\n\r\t\b\f", R"(\n\r\t\b\f)", R"(\n\r\t\b\f)"},
      {"other controls", std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)",
       R"(\u0000\u0001\u001f)"},
      {"slash, space and DEL as themselves", "/ \x7f", "/ \x7f", "/ \x7f"},
      {"two-byte", "enthält", "enthält", R"(enth\u00e4lt)"},
      {"three-byte", "€", "€", R"(\u20ac)"},
      {"line separator", "\u2028", "\u2028", R"(\u2028)"},
      {"last of the BMP", "\uffff", "\uffff", R"(\uffff)"},
      {"surrogate pair", "😀", "😀", R"(\ud83d\ude00)"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", R"(\udbff\udfff)"},
      // Invalid UTF-8: copied through where nothing is escaped, one U+FFFD per byte in the
      // request body.
      {"lone byte", "a\xff", "a\xff", R"(a\ufffd)"},
      {"stray continuation", "\x80", "\x80", R"(\ufffd)"},
      {"cut short",
       "\xe2\x82"
       "A",
       "\xe2\x82"
       "A",
       R"(\ufffd\ufffdA)"},
      {"cut short at the end", "\xf0\x9f\x98", "\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
      {"overlong", "\xc0\xaf", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong three-byte", "\xe0\x80\xaf", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"encoded surrogate", "\xed\xa0\x80", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : kPlainForms) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.form(Json(c.input)), '"' + c.plain + '"');
    }
    EXPECT_EQ(to_request_body(Json(c.input)), '"' + c.request + '"');
    // Keys take the same escapes as values.
    EXPECT_EQ(to_request_body(Json::object({{c.input, 0}})), "{\"" + c.request + "\": 0}");
  }
}

TEST(JsonFormsTest, ArchiveSortsKeysByCodePointAtEveryDepth) {
  // U+FF01 sorts before U+1F600 by code point, after it in UTF-16 order.
  const Json value = Json::parse(R"({
    "😀": 1, "！": 2, "€": 3, "ä": 4, "z": 5, "b": 6, "aa": 7, "a": 8, "B": 9, "": 10,
    "n": [{"d": {"q": 1, "p": 2}, "c": 3}]})");
  EXPECT_EQ(to_archive_json(value),
            R"({"": 10, "B": 9, "a": 8, "aa": 7, "b": 6, "n": [{"c": 3, "d": {"p": 2, "q": 1}}], )"
            R"("z": 5, "ä": 4, "€": 3, "！": 2, "😀": 1})");
  // The other forms keep the order the value holds.
  EXPECT_EQ(to_jsonl(value), R"({"😀":1,"！":2,"€":3,"ä":4,"z":5,"b":6,"aa":7,"a":8,"B":9,"":10,)"
                             R"("n":[{"d":{"q":1,"p":2},"c":3}]})");
}

TEST(JsonFormsTest, FormatsFloats) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {1e2, "100.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      // Fixed notation from 0.0001 on, exponent form below.
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {9.999999999999999e-05, "9.999999999999999e-05"},
      {1e-05, "1e-05"},
      {-1.25e-7, "-1.25e-07"},
      // Fixed notation below 1e16, exponent form from there on.
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {1e300, "1e+300"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_float(c.value), c.expected);
  }
}

TEST(JsonFormsTest, NumbersKeepTheirKindInsideValues) {
  // Integers as read stay integers; anything read with a fraction or an exponent is a float.
  const Json parsed = Json::parse(
      "[5, 5.0, 1e2, -0, -0.0, 18446744073709551615, -9223372036854775808, 1.5e300, 1E-5]");
  EXPECT_EQ(to_jsonl(parsed),
            "[5,5.0,100.0,0,-0.0,18446744073709551615,-9223372036854775808,1.5e+300,1e-05]");

  const Json built = {
      std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(to_request_body(built), "[18446744073709551615, -9223372036854775808, null, null]");
}

TEST(JsonFormsTest, FloatsReadBackToTheSameDouble) {
  const auto expect_round_trip = [](double value) {
    const std::string text = format_float(value);
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    ASSERT_EQ(*end, '\0') << text;
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    // Fixed notation exactly for magnitudes from 0.0001 up to below 1e16.
    const double magnitude = std::fabs(value);
    const bool fixed = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
    EXPECT_EQ(text.find('e') == std::string::npos, fixed) << text;
    if (fixed) {
      EXPECT_NE(text.find('.'), std::string::npos) << text;
    }
  };

  for (const double value : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-5, 123456789012345.67, 4.35e-322,
                             std::nextafter(1e16, 0.0), std::nextafter(1e-4, 0.0)}) {
    expect_round_trip(value);
  }

  // Arbitrary bit patterns cover the exponent form; decimal-scaled values the fixed one.
  std::mt19937_64 random(20240501);
  std::uniform_int_distribution<int> decade(-7, 18);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int i = 0; i < 5000; ++i) {
    const std::uint64_t bits = random();
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) expect_round_trip(value);
    expect_round_trip(-mantissa(random) * std::pow(10.0, decade(random)));
    expect_round_trip(std::round(mantissa(random) * std::pow(10.0, decade(random))));
  }
}

TEST(JsonFormsTest, RefusesValuesWithoutTextForm) {
  const Json binary = Json::binary({1, 2, 3});
  for (const auto& f : kPlainForms) {
    SCOPED_TRACE(f.name);
    EXPECT_THROW(f.form(Json::array({binary})), std::invalid_argument);
  }
  EXPECT_THROW(to_request_body(binary), std::invalid_argument);
}

}  // namespace
}  // namespace kestrova
