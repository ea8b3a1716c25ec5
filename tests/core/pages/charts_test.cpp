// The statistics page's charts: the bars' spans, the axis ticks, and where the drawings put
// their parts in each form.
#include "kestrova/core/pages/charts.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kestrova {
namespace {

TEST(ChartsTest, BarSpansAndRoundTicks) {
  // 2024-01-01 (a Monday) is day 19723.
  const std::int64_t monday = 19723;
  EXPECT_EQ(bar_span(monday, monday, 40), BarSpan::day);
  EXPECT_EQ(bar_span(monday, monday + 39, 40), BarSpan::day);
  EXPECT_EQ(bar_span(monday, monday + 40, 40), BarSpan::week);
  EXPECT_EQ(bar_span(monday, monday + 7 * 40 - 1, 40), BarSpan::week);
  EXPECT_EQ(bar_span(monday, monday + 7 * 40, 40), BarSpan::month);
  EXPECT_EQ(bar_span(monday, monday + 10000, 120), BarSpan::year);
  EXPECT_EQ(bar_span(monday, monday + 10000, 400), BarSpan::month);

  // Counts take whole steps (a minimum of 1); latencies may take fractions.
  const struct {
    double max;
    double min_step;
    std::vector<double> ticks;
  } cases[] = {
      {0, 1, {0, 1}},
      {1, 1, {0, 1}},
      {3, 1, {0, 1, 2, 3}},
      {7, 1, {0, 2, 4, 6, 8}},
      {288, 1, {0, 100, 200, 300}},
      {30001, 0, {0, 10000, 20000, 30000, 40000}},
      {0.35, 0, {0, 0.1, 0.2, 0.3, 0.4}},
      {1, 0, {0, 0.2, 0.4, 0.6, 0.8, 1}},
  };
  for (const auto& c : cases) {
    const std::vector<double> ticks = round_ticks(c.max, 5, c.min_step);
    ASSERT_EQ(ticks.size(), c.ticks.size()) << c.max;
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.ticks[i], 1e-9) << c.max;
  }
}

// Every value of the attributes named `names` in `svg`.
std::vector<double> values(const std::string& svg, const std::string& names) {
  const std::regex pattern(" (?:" + names + ")=\"(-?[0-9.]+)\"");
  std::vector<double> out;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stod((*it)[1].str()));
  }
  return out;
}

// The days from `first` on, `count` of them, each with checks and a latency.
std::vector<DayStatistics> days(std::int64_t first, int count) {
  std::vector<DayStatistics> out;
  for (int i = 0; i < count; ++i) {
    DayStatistics day;
    day.day = first + i;
    day.up = 10 + static_cast<std::uint64_t>(i % 5);
    day.down = static_cast<std::uint64_t>(i % 3);
    day.median_latency_ms = 100.0 + i % 7;
    out.push_back(day);
  }
  return out;
}

// In both forms and both languages, every point of the drawings lies within its view box,
// the legend wraps into a second row where the narrow form has no room for it, and the dates
// under the bars keep to the form's number of labels.
TEST(ChartsTest, TheDrawingsStayWithinTheirViewBoxes) {
  for (const char* language : {"en", "de"}) {
    const StatisticsTexts& t = statistics_texts(language);
    for (const ChartLayout& layout : CHART_LAYOUTS) {
      SCOPED_TRACE(std::string(language) + " " + layout.kind);
      const std::string chart = time_chart(layout, t, language, days(19723, 100));
      EXPECT_EQ(chart.rfind("<svg class=\"" + std::string(layout.kind) + "\"", 0), 0u);
      EXPECT_NE(chart.find("viewBox=\"0 0 " + std::to_string(static_cast<int>(layout.width)) + " " +
                           std::to_string(static_cast<int>(layout.height)) + "\""),
                std::string::npos);
      for (const double x : values(chart, "x|x1|x2|cx")) {
        EXPECT_GE(x, 0);
        EXPECT_LE(x, layout.width);
      }
      for (const double y : values(chart, "y|y1|y2|cy")) {
        EXPECT_GE(y, 0);
        EXPECT_LE(y, layout.height);
      }
      const std::string legend =
          chart.substr(chart.find("<g class=\"legend\">"),
                       chart.find("<g class=\"axes\">") - chart.find("<g class=\"legend\">"));
      const std::vector<double> rows = values(legend, "y");
      const std::set<double> text_rows(rows.begin(), rows.end());
      if (layout.width < 400) {
        EXPECT_GT(text_rows.size(), 2u) << "the legend wraps";
      } else {
        EXPECT_EQ(text_rows.size(), 2u) << "one row: the boxes' tops and the texts' base line";
      }
      const std::string axes =
          chart.substr(chart.find("<g class=\"axes\">"),
                       chart.find("<g class=\"bars\">") - chart.find("<g class=\"axes\">"));
      std::size_t dates = 0;
      for (std::size_t at = axes.find("text-anchor=\"middle\""); at != std::string::npos;
           at = axes.find("text-anchor=\"middle\"", at + 1)) {
        ++dates;
      }
      EXPECT_GE(dates, 1u);
      EXPECT_LE(dates, layout.max_labels);
    }
  }
}

// The error chart: a row for each of the most frequent classes, the rest together in the
// last, a bar of at least one pixel for every row, names cut to the room beside the bars.
TEST(ChartsTest, TheErrorChartsRowsAndNames) {
  const StatisticsTexts& t = statistics_texts("en");
  std::map<std::string, std::uint64_t> errors;
  for (int i = 0; i < 12; ++i) errors["class" + std::to_string(i)] = 100 + i;
  errors[std::string(300, 'x')] = 1000;
  const ErrorRows rows = error_rows(t, errors);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.front().first, std::string(300, 'x'));
  EXPECT_EQ(rows[1].first, "class11");
  EXPECT_EQ(rows.back().first, "other kinds");
  EXPECT_EQ(rows.back().second, 100u + 101 + 102 + 103 + 104 + 105);
  for (const ChartLayout& layout : CHART_LAYOUTS) {
    SCOPED_TRACE(layout.kind);
    const std::string chart = errors_chart(layout, t, "en", rows);
    EXPECT_NE(chart.find("<title>" + std::string(300, 'x') + ": 1,000 ("), std::string::npos);
    EXPECT_EQ(chart.find(">" + std::string(300, 'x') + "<"), std::string::npos) << "cut";
    const std::size_t fits =
        static_cast<std::size_t>((layout.label_width - 10) / (layout.font * 0.6));
    EXPECT_NE(chart.find(">" + std::string(fits - 1, 'x') + "…</text>"), std::string::npos);
    for (const double width : values(chart, "width")) EXPECT_GE(width, 1);
    for (const double x : values(chart, "x|x1|x2")) {
      EXPECT_GE(x, 0);
      EXPECT_LE(x, layout.width);
    }
  }
}

}  // namespace
}  // namespace kestrova
