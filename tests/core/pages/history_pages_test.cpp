// The history pages: range line, navigation, rows, the page text and open_history.
#include "kestrova/core/pages/history_pages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/client.hpp"
#include "kestrova/text/html.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::slurp;
using test::spit;

std::string tidy_findings(const std::filesystem::path& page) {
  const test::ProcessResult r =
      test::run_process("/usr/bin/tidy", {"-errors", "-quiet", page.string()});
  return r.status == 0 ? r.err : "status " + std::to_string(r.status) + ": " + r.err;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

TEST(HistoryPagesTest, RangeLines) {
  const struct {
    const char* language;
    std::uint64_t page, pages, records;
    const char* expected;
  } cases[] = {
      {"en", 1, 1, 0, "Page 1/1 · 0–0 / 0"},
      {"en", 1, 1, 1, "Page 1/1 · 1–1 / 1"},
      {"en", 1, 1, 300, "Page 1/1 · 1–300 / 300"},
      {"en", 1, 2, 301, "Page 1/2 · 1–300 / 301"},
      {"en", 2, 2, 301, "Page 2/2 · 301–301 / 301"},
      {"de", 3, 4, 901, "Seite 3/4 · 601–900 / 901"},
      {"de", 4, 4, 901, "Seite 4/4 · 901–901 / 901"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_range_line(c.language, c.page, c.pages, c.records), c.expected);
  }
}

TEST(HistoryPagesTest, Navigation) {
  const struct {
    const char* language;
    std::uint64_t page, pages;
    const char* expected;
  } cases[] = {
      {"en", 1, 1, ""},
      {"en", 1, 2, "<a href=\"meldehistorie-2.html\">Older 300 →</a>"},
      {"en", 2, 2, "<a href=\"meldehistorie.html\">← Newer 300</a>"},
      {"en", 2, 4,
       "<a href=\"meldehistorie.html\">← Newer 300</a> · "
       "<a href=\"meldehistorie-3.html\">Older 300 →</a>"},
      {"en", 3, 4,
       "<a href=\"meldehistorie-2.html\">← Newer 300</a> · "
       "<a href=\"meldehistorie-4.html\">Older 300 →</a>"},
      {"de", 4, 4, "<a href=\"meldehistorie-3.html\">← Neuere 300</a>"},
      {"de", 1, 4, "<a href=\"meldehistorie-2.html\">Ältere 300 →</a>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_navigation(c.language, c.page, c.pages), c.expected);
  }
  EXPECT_EQ(history_page_file_name(1), "meldehistorie.html");
  EXPECT_EQ(history_page_file_name(12), "meldehistorie-12.html");
}

TEST(HistoryPagesTest, Rows) {
  const struct {
    const char* language;
    const char* record;
    const char* expected;
  } cases[] = {
      {"en",
       R"({"status":"up","checked_at":"2024-05-01T12:00:07+00:00","latency_ms":412,"http_status":200,"error_class":null})",
       "<tr><td>2024-05-01 12:00:07 UTC</td><td class='up'>Reachable</td><td>412 ms</td>"
       "<td>200</td><td>–</td></tr>"},
      {"de",
       R"({"status":"down","checked_at":"2024-05-01T12:00:07+00:00","latency_ms":30001,"http_status":null,"error_class":"network_error"})",
       "<tr><td>2024-05-01 12:00:07 UTC</td><td class='down'>Nicht erreichbar</td>"
       "<td>30001 ms</td><td>–</td><td>network_error</td></tr>"},
      {"en", R"({"http_status":0,"error_class":""})",
       "<tr><td>–</td><td class='unknown'>Unknown</td><td>– ms</td><td>–</td><td>–</td></tr>"},
      {"de", R"({"checked_at":"","status":"maintenance","latency_ms":null})",
       "<tr><td>–</td><td class='maintenance'>Unbekannt</td><td>– ms</td><td>–</td>"
       "<td>–</td></tr>"},
      {"en",
       R"({"checked_at":"<i>soon</i>","status":"x' onclick='y","latency_ms":2.5,"http_status":404,"error_class":"<b>"})",
       "<tr><td>&lt;i&gt;soon&lt;/i&gt;</td><td class='x&#x27; onclick=&#x27;y'>Unknown</td>"
       "<td>2.5 ms</td><td>404</td><td>&lt;b&gt;</td></tr>"},
      {"en", R"({"status":7,"latency_ms":"&"})",
       "<tr><td>–</td><td class='unknown'>Unknown</td><td>&amp; ms</td><td>–</td>"
       "<td>–</td></tr>"},
      // Numbers beyond the range of a double are null: shown as missing.
      {"en",
       R"({"checked_at":1e400,"status":"up","latency_ms":1e400,"http_status":-1e400,"error_class":1e999})",
       "<tr><td>–</td><td class='up'>Reachable</td><td>– ms</td><td>–</td><td>–</td></tr>"},
      {"en",
       R"({"checked_at":[1e400],"status":"down","latency_ms":[1e400],"error_class":{"a":1e400}})",
       "<tr><td>[null]</td><td class='down'>Not reachable</td><td>[null] ms</td><td>–</td>"
       "<td>{&quot;a&quot;: null}</td></tr>"},
  };
  RecordReader reader;
  std::string scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    ASSERT_TRUE(reader.read(c.record));
    std::string row;
    append_history_row(row, c.language, reader, scratch);
    EXPECT_EQ(row, c.expected);
  }
}

TEST(HistoryPagesTest, ThePageOfAnEmptyHistoryLineByLine) {
  const HistoryPageLinks links{"file:///d/meldearchiv.csv", "file:///d/a&b.txt",
                               "https://k.example/help.html"};
  const std::string page = history_page("en", 1, 1, 0, "", links, "\n");
  const std::vector<std::string> expected = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<head>",
      "  <meta charset=\"utf-8\">",
      "  <meta name=\"viewport\" content=\"width=device-width\">",
      "  <title>Local report history · Kestrova</title>",
      "  <style>",
      "    body{background:#07101e;color:#edf4fb;font:16px system-ui;margin:24px}",
      "    a{color:#8bc9ff}.actions,.pages{display:flex;gap:16px;flex-wrap:wrap;margin:16px 0}",
      "    table{border-collapse:collapse;background:#10233e;width:100%}",
      "    th,td{border:1px solid #2c557d;padding:6px;text-align:left}",
      "    th{position:sticky;top:0;background:#173250}.up{color:#56d28b}.down{color:#ef5b5b}",
      "  </style>",
      "</head>",
      "<body>",
      "  <h1>Local report history</h1>",
      "  <p>This file is generated locally only. Each page contains at most 300 reports.</p>",
      "  <p>Page 1/1 · 0–0 / 0</p>",
      "  <div class=\"actions\">",
      "    <strong>Complete archive:</strong>",
      "    <a href=\"file:///d/meldearchiv.csv\" download>CSV</a>",
      "    <a href=\"file:///d/a&amp;b.txt\" download>TXT</a>",
      "  </div>",
      "  <div class=\"pages\"></div>",
      "  <table>",
      "    <thead>",
      "      <tr>",
      "        <th>Time</th>",
      "        <th>Status</th>",
      "        <th>Duration</th>",
      "        <th>HTTP</th>",
      "        <th>Error</th>",
      "      </tr>",
      "    </thead>",
      "    <tbody><tr><td colspan=\"5\">No MPC check yet.</td></tr></tbody>",
      "  </table>",
      "  <div class=\"pages\"></div>",
      "  <p><a href=\"https://k.example/help.html\">Open guide</a></p>",
      "</body>",
      "</html>",
  };
  EXPECT_EQ(split_lines(page), expected);
  EXPECT_EQ(split_lines(history_page("de", 1, 1, 0, "", links, "\r\n")).size(), 40u);
  EXPECT_NE(history_page("de", 1, 1, 0, "", links, "\r\n")
                .find("\r\n  <p>Diese Datei wird "
                      "ausschließlich lokal erzeugt. "
                      "Jede Seite enthält höchstens "
                      "300 Meldungen.</p>\r\n"),
            std::string::npos);
}

class OpenHistoryTest : public ::testing::Test {
 protected:
  OpenHistoryTest()
      : launcher(std::make_shared<test::RecordingLauncher>()),
        client(Connections{.launcher = launcher}) {
    client.update_config([](Config& c) { c.server = "https://k.example/"; });
  }

  // Records numbered 1 to n by their latency, oldest first, with a skipped line among them.
  void write_records(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) {
      text += R"({"status":")" + std::string(i % 2 ? "up" : "down") +
              R"(","checked_at":"2024-05-01T12:00:00+00:00","latency_ms":)" + std::to_string(i) +
              R"(,"http_status":200,"error_class":null})" + "\n";
      if (i == 2) text += "[\"not a record\"]\n";
    }
    spit(client.history_path(), text);
  }
  std::string page(std::uint64_t p) { return slurp(client.root() / history_page_file_name(p)); }
  // The latencies shown on a page, in page order.
  std::vector<int> shown(std::uint64_t p) {
    std::vector<int> out;
    const std::string text = page(p);
    for (std::size_t at = text.find(" ms</td>"); at != std::string::npos;
         at = text.find(" ms</td>", at + 1)) {
      const std::size_t start = text.rfind("<td>", at) + 4;
      out.push_back(std::stoi(text.substr(start, at - start)));
    }
    return out;
  }
  std::vector<int> descending(int from, int to) {
    std::vector<int> out;
    for (int i = from; i >= to; --i) out.push_back(i);
    return out;
  }
  bool has_page(std::uint64_t p) {
    return std::filesystem::exists(client.root() / history_page_file_name(p));
  }

  test::Sandbox sandbox;
  std::shared_ptr<test::RecordingLauncher> launcher;
  Client client;
};

TEST_F(OpenHistoryTest, AnEmptyHistoryGivesOnePageAndBothArchives) {
  const std::filesystem::path first = client.open_history();
  EXPECT_EQ(first, client.root() / "meldehistorie.html");
  EXPECT_EQ(launcher->opened(), std::vector<std::string>{file_url(first)});
  const std::string text = page(1);
  EXPECT_NE(text.find("<p>Page 1/1 · 0–0 / 0</p>"), std::string::npos);
  EXPECT_NE(text.find("<tbody><tr><td colspan=\"5\">No MPC check yet.</td></tr></tbody>"),
            std::string::npos);
  EXPECT_NE(text.find("<a href=\"" + file_url(client.root() / "meldearchiv.csv") + "\" download>"),
            std::string::npos);
  EXPECT_NE(text.find("<a href=\"https://k.example/help.html\">Open guide</a>"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(tidy_findings(first), "");
  EXPECT_FALSE(has_page(2));
  EXPECT_TRUE(std::filesystem::exists(client.root() / "meldearchiv.csv"));
  EXPECT_TRUE(std::filesystem::exists(client.root() / "meldearchiv.txt"));
}

TEST_F(OpenHistoryTest, ThreeHundredRecordsFitOnOnePage) {
  write_records(300);
  client.open_history();
  EXPECT_NE(page(1).find("<p>Page 1/1 · 1–300 / 300</p>"), std::string::npos);
  EXPECT_NE(page(1).find("<div class=\"pages\"></div>"), std::string::npos);
  EXPECT_EQ(shown(1), descending(300, 1));
  EXPECT_FALSE(has_page(2));
}

TEST_F(OpenHistoryTest, ThreeHundredAndOneRecordsGiveTwoPages) {
  write_records(301);
  client.open_history();
  EXPECT_NE(page(1).find("<p>Page 1/2 · 1–300 / 301</p>"), std::string::npos);
  EXPECT_NE(page(1).find("<div class=\"pages\"><a href=\"meldehistorie-2.html\">Older 300 "
                         "→</a></div>"),
            std::string::npos);
  EXPECT_EQ(shown(1), descending(301, 2));
  EXPECT_NE(page(2).find("<p>Page 2/2 · 301–301 / 301</p>"), std::string::npos);
  EXPECT_NE(page(2).find("<div class=\"pages\"><a href=\"meldehistorie.html\">← Newer "
                         "300</a></div>"),
            std::string::npos);
  EXPECT_EQ(shown(2), std::vector<int>{1});
  EXPECT_EQ(tidy_findings(client.root() / "meldehistorie-2.html"), "");
  EXPECT_EQ(launcher->opened(),
            std::vector<std::string>{file_url(client.root() / "meldehistorie.html")});
}

TEST_F(OpenHistoryTest, NineHundredAndOneRecordsGiveFourLinkedPages) {
  write_records(901);
  client.open_history();
  EXPECT_EQ(shown(1), descending(901, 602));
  EXPECT_EQ(shown(2), descending(601, 302));
  EXPECT_EQ(shown(3), descending(301, 2));
  EXPECT_EQ(shown(4), std::vector<int>{1});
  const std::string nav3 =
      "<div class=\"pages\"><a href=\"meldehistorie-2.html\">← Newer 300</a> · <a "
      "href=\"meldehistorie-4.html\">Older 300 →</a></div>";
  const std::string text3 = page(3);
  const std::size_t above = text3.find(nav3);
  ASSERT_NE(above, std::string::npos);
  EXPECT_NE(text3.find(nav3, above + 1), std::string::npos) << "also below the table";
  EXPECT_NE(page(4).find("<div class=\"pages\"><a href=\"meldehistorie-3.html\">← Newer "
                         "300</a></div>"),
            std::string::npos);
  EXPECT_NE(page(4).find("<p>Page 4/4 · 901–901 / 901</p>"), std::string::npos);
  EXPECT_FALSE(has_page(5));
  EXPECT_EQ(tidy_findings(client.root() / "meldehistorie-3.html"), "");
}

TEST_F(OpenHistoryTest, PagesBeyondTheLastAreLeftAlone) {
  write_records(1300);
  client.open_history();
  ASSERT_TRUE(has_page(5));
  const std::string old3 = page(3);
  const std::string old5 = page(5);
  write_records(400);
  client.open_history();
  EXPECT_EQ(page(3), old3);
  EXPECT_EQ(page(5), old5);
  EXPECT_EQ(page(2).find("meldehistorie-3.html"), std::string::npos);
  EXPECT_NE(page(2).find("<p>Page 2/2 · 301–400 / 400</p>"), std::string::npos);
}

TEST_F(OpenHistoryTest, GermanPages) {
  client.set_language("de");
  write_records(1);
  client.open_history();
  const std::string text = page(1);
  EXPECT_NE(text.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(text.find("<title>Eigene Meldehistorie · Kestrova</title>"), std::string::npos);
  EXPECT_NE(text.find("<a href=\"https://k.example/hilfe.html\">Anleitung öffnen</a>"),
            std::string::npos);
  EXPECT_NE(text.find("<td class='up'>Erreichbar</td>"), std::string::npos);
  EXPECT_EQ(tidy_findings(client.root() / "meldehistorie.html"), "");
}

TEST_F(OpenHistoryTest, ArchivesComeFirstAndFailuresOpenNothing) {
  write_records(2);
  client.open_history();
  const std::string log = slurp(client.log_path());
  const std::size_t csv = log.find(R"("event":"history_exported","format":"csv","records":2)");
  const std::size_t txt = log.find(R"("event":"history_exported","format":"txt","records":2)");
  EXPECT_NE(csv, std::string::npos) << log;
  EXPECT_LT(csv, txt);

  // A history that cannot be read: no archive and no page is written.
  launcher->clear();
  std::filesystem::remove(client.root() / "meldehistorie.html");
  std::filesystem::remove(client.root() / "meldearchiv.csv");
  spit(client.history_path(), "{\"d\":\"\xFF\"}\n");
  EXPECT_THROW(client.open_history(), Error);
  EXPECT_FALSE(std::filesystem::exists(client.root() / "meldearchiv.csv"));
  EXPECT_FALSE(has_page(1));

  // A page that cannot be written: the pages before it stay, nothing is opened.
  write_records(301);
  std::filesystem::create_directories(client.root() / "meldehistorie-2.html");
  EXPECT_THROW(client.open_history(), std::system_error);
  EXPECT_TRUE(has_page(1));
  EXPECT_TRUE(launcher->opened().empty());
}

}  // namespace
}  // namespace kestrova
