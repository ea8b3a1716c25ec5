// The statistics page read back: its figures, its charts in both forms, its table, and the
// page as an HTML checker reads it.
#include "kestrova/core/pages/statistics_page.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/client.hpp"
#include "kestrova/text/json_forms.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "testkit/fakes.hpp"
#include "testkit/process.hpp"
#include "testkit/sandbox.hpp"
#include "testkit/statistics_client.hpp"

namespace kestrova {
namespace {

using test::slurp;
using test::spit;

using test::record;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

using StatisticsPageTest = test::StatisticsClient;

// The page's drawings, each in its wide and its narrow form.
struct Drawings {
  std::vector<std::string> svgs;
};

Drawings drawings(const std::string& page) {
  Drawings out;
  for (std::size_t at = page.find("<svg"); at != std::string::npos;
       at = page.find("<svg", at + 1)) {
    out.svgs.push_back(page.substr(at, page.find("</svg>", at) + 6 - at));
  }
  return out;
}

// The value of the figure labelled `label`.
std::string figure(const std::string& page, const std::string& label) {
  const std::regex pattern("<li><span>" + label + "</span><strong[^>]*>([^<]*)</strong></li>");
  std::smatch match;
  return std::regex_search(page, match, pattern) ? match[1].str() : "(none)";
}

void expect_self_contained(const std::string& page) {
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
}

TEST_F(StatisticsPageTest, ThePageOfAnEmptyHistory) {
  const std::filesystem::path path = client.open_statistics();
  EXPECT_EQ(path, client.root() / "meldestatistik.html");
  EXPECT_EQ(launcher->opened(), std::vector<std::string>{file_url(path)});
  const std::string page = slurp(path);
  expect_self_contained(page);
  EXPECT_TRUE(drawings(page).svgs.empty());
  EXPECT_EQ(figure(page, "Checks"), "0");
  EXPECT_EQ(figure(page, "Availability"), "–");
  EXPECT_EQ(figure(page, "First check"), "–");
  EXPECT_NE(page.find("<p>No MPC check yet.</p>"), std::string::npos);
  EXPECT_NE(page.find("<p>No failed check.</p>"), std::string::npos);
  EXPECT_NE(page.find("<tbody><tr><td colspan=\"4\">No MPC check yet.</td></tr></tbody>"),
            std::string::npos);
}

TEST_F(StatisticsPageTest, ThePageOfOneDayInGerman) {
  client.set_language("de");
  spit(client.history_path(),
       record("\"up\"", "\"2024-05-01T10:00:00Z\"", "1234.5") +
           record("\"up\"", "\"2024-05-01T10:05:00Z\"", "1500") +
           record("\"down\"", "\"2024-05-01T10:10:00Z\"", "9", "\"timeout\""));
  const std::string page = slurp(client.open_statistics());
  expect_self_contained(page);
  EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_EQ(figure(page, "Prüfungen"), "3");
  EXPECT_EQ(figure(page, "Erreichbarkeit"), "66,7 %");
  EXPECT_EQ(figure(page, "Median der Laufzeit"), "1234,5 ms");
  EXPECT_EQ(figure(page, "Erste Prüfung"), "2024-05-01 10:00:00 UTC");
  EXPECT_EQ(figure(page, "Letzte Prüfung"), "2024-05-01 10:10:00 UTC");
  const Drawings d = drawings(page);
  ASSERT_EQ(d.svgs.size(), 4u);  // the time chart and the error chart, wide and narrow
  for (const std::string& svg : d.svgs) {
    EXPECT_NE(svg.find("viewBox=\"0 0 "), std::string::npos);
    EXPECT_NE(svg.find("width=\"100%\""), std::string::npos);
    EXPECT_EQ(svg.find("<title>"), svg.find('>') + 1) << "the title comes first";
  }
  for (const std::size_t i : {0u, 1u}) {
    // One bar of two parts, its title, one point of the latency, the legend.
    EXPECT_EQ(count(d.svgs[i], "<g><title>"), 1u);
    EXPECT_NE(d.svgs[i].find("<title>2024-05-01: Erreichbar 2, Nicht erreichbar 1, Median der "
                             "Laufzeit 1234,5 ms</title>"),
              std::string::npos);
    EXPECT_EQ(count(d.svgs[i], "fill=\"#56d28b\"/>"), 2u);  // the bar and the legend's box
    EXPECT_EQ(count(d.svgs[i], "fill=\"#ef5b5b\"/>"), 2u);
    EXPECT_EQ(count(d.svgs[i], "<circle"), 1u);
    EXPECT_NE(d.svgs[i].find(">2024-05-01</text>"), std::string::npos);
    EXPECT_NE(d.svgs[i].find(">Median der Laufzeit (ms, rechte Achse)</text>"), std::string::npos);
  }
  EXPECT_NE(d.svgs[2].find("<title>timeout: 1 (100,0 %)</title>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>2024-05-01</td><td class=\"n up\">2</td><td class=\"n down\">1</td>"
                      "<td class=\"n\">1234,5 ms</td></tr>"),
            std::string::npos);
}

TEST_F(StatisticsPageTest, TenThousandDaysGetYearsOrMonthsAndThirtyRows) {
  std::string history;
  for (int day = 0; day < 10000; ++day) {
    const std::int64_t moment = 1'000'000'000 + static_cast<std::int64_t>(day) * 86'400;
    history += record(day % 7 == 0 ? "\"down\"" : "\"up\"",
                      "\"" + *stored_utc_seconds(moment) + "\"", std::to_string(100 + day % 50),
                      day % 7 == 0 ? "\"e" + std::to_string(day % 12) + "\"" : "");
  }
  spit(client.history_path(), history);
  // Printed in many pieces, as the whole object's output form.
  EXPECT_EQ(streamed(std::nullopt), to_output_json(client.statistics()));
  const std::string page = slurp(client.open_statistics(std::nullopt));
  const Drawings d = drawings(page);
  ASSERT_EQ(d.svgs.size(), 4u);
  EXPECT_EQ(figure(page, "Checks"), "10,000");
  // 2001-09-09 to 2029-01-24: 29 years in both forms.
  EXPECT_EQ(count(d.svgs[0], "<g><title>"), 29u);
  EXPECT_EQ(count(d.svgs[1], "<g><title>"), 29u);
  EXPECT_NE(d.svgs[0].find(">2001</text>"), std::string::npos);
  EXPECT_LE(count(d.svgs[1], "</text>"), 3u + 6u + 6u + 3u) << "few labels when narrow";
  // Twelve classes: seven rows and the rest together.
  EXPECT_EQ(count(d.svgs[2], "<g><title>"), 8u);
  EXPECT_NE(d.svgs[2].find("<title>other kinds: "), std::string::npos);
  EXPECT_EQ(count(page, "<tr><td>"), 30u);
  EXPECT_NE(page.find("<tr><td>2029-01-24</td>"), std::string::npos);

  // Within the last 100 days of the clock there is nothing: the page says so.
  clock->set_wall(1'000'000'000.0 + 20000.0 * 86'400);
  const std::string recent = slurp(client.open_statistics(100));
  EXPECT_TRUE(drawings(recent).svgs.empty());
  EXPECT_NE(recent.find("Last 100 days"), std::string::npos);
}

// The page as tidy reads it: no errors or warnings.
TEST_F(StatisticsPageTest, ThePageIsValidHtml) {
  spit(client.history_path(),
       record("\"up\"", "\"2024-05-01T10:00:00Z\"", "5") +
           record("\"down\"", "\"2024-05-02T10:00:00Z\"", "5", "\"<b>&\\\"x\\\"\""));
  const std::filesystem::path path = client.open_statistics();
  EXPECT_NE(slurp(path).find("&lt;b&gt;&amp;&quot;x&quot;"), std::string::npos);
  const test::ProcessResult r =
      test::run_process("/usr/bin/tidy", {"-errors", "-quiet", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}
}  // namespace
}  // namespace kestrova
