// The guide and about pages: the access sentence, the addresses, the pages themselves and
// the operations that write and open them.
#include "kestrova/core/pages/guide_pages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/text/html.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "testkit/fakes.hpp"
#include "testkit/sandbox.hpp"

namespace kestrova {
namespace {

using test::slurp;

// tidy's verdict on a page: empty when it finds neither errors nor warnings.
std::string tidy_findings(const std::string& page) {
  test::TempDir dir;
  test::spit(dir.path() / "page.html", page);
  const test::ProcessResult r = test::run_process(
      "/usr/bin/tidy", {"-errors", "-quiet", (dir.path() / "page.html").string()});
  return r.status == 0 ? r.err : "status " + std::to_string(r.status) + ": " + r.err;
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

TEST(AccessSentenceTest, FirstCaseThatHolds) {
  const struct {
    const char* language;
    AccessState state;
    const char* expected;
  } cases[] = {
      {"en", {3, true, true}, "Participation is enabled."},
      {"en", {0, true, false}, "Participation is enabled."},
      {"de", {12, true, false}, "Die Teilnahme ist freigeschaltet."},
      {"en",
       {3, false, true},
       "First-day access is active. Participation setup: 3/10 messages, about 7 minutes "
       "remaining."},
      {"de",
       {3, false, true},
       "Der Sofortzugriff am ersten Tag ist aktiv. Teilnahmeaufbau: 3/10 Meldungen, noch "
       "ungefähr 7 Minuten."},
      {"en",
       {14, false, true},
       "First-day access is active. Participation setup: 10/10 messages, about 0 minutes "
       "remaining."},
      {"en",
       {-4, false, true},
       "First-day access is active. Participation setup: 0/10 messages, about 10 minutes "
       "remaining."},
      {"de", {6, false, false}, "Der Zugriff pausiert. Teilnahmeaufbau: 6/10 Meldungen."},
      {"en", {6, false, false}, "Access is paused. Participation setup: 6/10 messages."},
      {"en", {INT64_MIN, false, false}, "Access is paused. Participation setup: 0/10 messages."},
      {"en", {INT64_MAX, false, false}, "Access is paused. Participation setup: 10/10 messages."},
      {"fr", {10, false, false}, "Der Zugriff pausiert. Teilnahmeaufbau: 10/10 Meldungen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(access_sentence(c.language, c.state), c.expected);
  }
}

TEST(GuideAddressesTest, ExactlyOneSlashBeforeThePath) {
  for (const char* server : {"https://k.example", "https://k.example/", "https://k.example///"}) {
    EXPECT_EQ(online_help_address(server, "en"), "https://k.example/help.html");
    EXPECT_EQ(online_help_address(server, "de"), "https://k.example/hilfe.html");
    EXPECT_EQ(site_root_address(server), "https://k.example/");
  }
  EXPECT_EQ(online_help_address("http://127.0.0.1:8/base/", "en"),
            "http://127.0.0.1:8/base/help.html");
}

TEST(GuidePageTest, PartsInTheirOrderAndTidyAcceptsBothLanguages) {
  for (const char* language : {"en", "de"}) {
    SCOPED_TRACE(language);
    const std::string page =
        guide_page(language, {3, false, true}, "https://k.example/a?x=1&y='2'", "\n");
    EXPECT_EQ(tidy_findings(page), "");
    EXPECT_EQ(count(page, "<section>"), 7u);
    EXPECT_EQ(count(page, "<li>"), 4u);
    EXPECT_TRUE(
        page.starts_with(std::string("<!doctype html>\n<html lang=\"") + language + "\">\n"));
    EXPECT_FALSE(page.ends_with("\n"));
    EXPECT_NE(page.find("<code>neocp.txt</code>"), std::string::npos);
  }
  const std::string en = guide_page("en", {3, false, true}, "https://k.example/a?x=1&y='2'", "\n");
  const std::vector<std::string> in_order = {
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
      "<title>User guide · Kestrova</title>",
      "body{background:#07101e;color:#edf4fb;font:16px/1.55 system-ui;max-width:900px;margin:0 "
      "auto;padding:24px}",
      "a{color:#8bc9ff}",
      "section{background:#10233e;border:1px solid #2c557d;border-radius:10px;padding:16px;"
      "margin:14px 0}",
      "h1,h2{margin-top:0}",
      "code{background:#06101d;border:1px solid #2c557d;padding:2px 5px}",
      "<h1>Kestrova – User guide</h1>",
      "<h2>Current participation state</h2>",
      "<p>First-day access is active. Participation setup: 3/10 messages, about 7 minutes "
      "remaining.</p>",
      "<h2>What the client does</h2>",
      "<li>It contacts only the coordination server at the interval returned by that "
      "server.</li>",
      "<li>A client downloads the MPC <code>neocp.txt</code> file only after receiving a "
      "one-time signed assignment. The same client waits at least five minutes between MPC "
      "checks.</li>",
      "<li>The result contains availability, duration, HTTP status, byte count and a content "
      "hash—not the NEOCP contents.</li>",
      "<h2>Status and map access</h2>",
      "<h2>Tray icon</h2>",
      "<h2>Location and privacy</h2>",
      "<h2>Local report history</h2>",
      "<h2>Problems and diagnostics</h2>",
      "<em>Send error report by email</em>",
      "<p><a href=\"https://k.example/a?x=1&amp;y=&#x27;2&#x27;/help.html\">Open the current "
      "online guide</a></p>\n</body>\n</html>",
  };
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    const std::size_t found = en.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + piece.size();
  }
  const std::string de = guide_page("de", {6, false, false}, "https://k.example", "\r\n");
  for (const char* piece :
       {"<title>Ausführliche Anleitung · Kestrova</title>",
        "<h1>Kestrova – Ausführliche Anleitung</h1>",
        "<p>Der Zugriff pausiert. Teilnahmeaufbau: 6/10 Meldungen.</p>",
        "<li>Der Client lädt die MPC-Datei <code>neocp.txt</code> nur nach einer einmaligen, "
        "serverseitigen Prüfzuweisung. Zwischen zwei MPC-Prüfungen desselben Clients liegen "
        "mindestens fünf Minuten.</li>",
        "Inhalts-Hash – nicht der Inhalt der NEOCP-Datei.</li>", "<h2>Probleme und Diagnose</h2>",
        "<em>Fehlermeldung per E-Mail senden</em>",
        "<a href=\"https://k.example/hilfe.html\">Aktuelle Online-Anleitung öffnen</a>"}) {
    EXPECT_NE(de.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(count(de, "\n"), count(de, "\r\n"));
}

TEST(AboutPageTest, NamesProgramVersionMakerAndSite) {
  const AboutFacts facts{"0.1.7", "Tarn & Wick", "help+kestrova@tarnwick.example",
                         "https://k.example//"};
  const std::string en = about_page("en", facts, "\n");
  EXPECT_EQ(tidy_findings(en), "");
  EXPECT_EQ(en,
            "<!doctype html>\n"
            "<html lang=\"en\">\n"
            "<head>\n"
            "  <meta charset=\"utf-8\">\n"
            "  <meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
            "  <title>About · Kestrova</title>\n"
            "  <style>\n"
            "    body{background:#07101e;color:#edf4fb;font:16px/1.55 "
            "system-ui;max-width:760px;margin:0 auto;padding:24px}\n"
            "    a{color:#8bc9ff}\n"
            "    section{background:#10233e;border:1px solid "
            "#2c557d;border-radius:10px;padding:18px}\n"
            "  </style>\n"
            "</head>\n"
            "<body>\n"
            "  <section>\n"
            "    <h1>Kestrova</h1>\n"
            "    <p>Distributed availability monitor for the MPC NEOCP endpoint.</p>\n"
            "    <p>Version 0.1.7</p>\n"
            "    <p>Tarn &amp; Wick · <a "
            "href=\"mailto:help%2Bkestrova@tarnwick.example\">help+kestrova@tarnwick.example</a>"
            "</p>\n"
            "    <p><a href=\"https://k.example/\">Product website</a></p>\n"
            "  </section>\n"
            "</body>\n"
            "</html>");
  const std::string de = about_page("de", facts, "\n");
  EXPECT_EQ(tidy_findings(de), "");
  EXPECT_NE(de.find("<title>Programminfo · Kestrova</title>"), std::string::npos);
  EXPECT_NE(de.find("<p>Verteilter Erreichbarkeitsmonitor für den MPC-NEOCP-Endpunkt.</p>"),
            std::string::npos);
  EXPECT_NE(de.find(">Produktwebseite</a>"), std::string::npos);
}

class GuideOperationsTest : public ::testing::Test {
 protected:
  GuideOperationsTest()
      : launcher(std::make_shared<test::RecordingLauncher>()),
        context(Connections{.launcher = launcher}),
        store(context) {}

  const std::filesystem::path& root() const { return context.paths().root; }

  test::Sandbox sandbox;
  std::shared_ptr<test::RecordingLauncher> launcher;
  const Context context;
  ConfigStore store;
};

TEST_F(GuideOperationsTest, OpenHelpWritesThePageOfTheLanguageAndOpensIt) {
  store.update([](Config& c) {
    c.server = "https://k.example";
    c.messages_10d = 4;
    c.eligible = false;
    c.viewer_allowed = true;
  });
  EXPECT_EQ(online_help_url(store), "https://k.example/help.html");
  const std::filesystem::path en = open_help(store, context);
  EXPECT_EQ(en, root() / "guide.html");
  EXPECT_NE(slurp(en).find("Participation setup: 4/10 messages, about 6 minutes"),
            std::string::npos);
  ASSERT_EQ(launcher->opened().size(), 1u);
  EXPECT_EQ(launcher->opened()[0], file_url(en));

  store.set_language("de");
  EXPECT_EQ(online_help_url(store), "https://k.example/hilfe.html");
  const std::filesystem::path de = open_help(store, context);
  EXPECT_EQ(de, root() / "anleitung.html");
  EXPECT_TRUE(std::filesystem::exists(en)) << "the page of the other language stays";
  EXPECT_NE(slurp(de).find("<html lang=\"de\">"), std::string::npos);
  ASSERT_EQ(launcher->opened().size(), 2u);
  EXPECT_EQ(launcher->opened()[1], file_url(de));
}

TEST_F(GuideOperationsTest, OpenAboutUsesTheBuildSettings) {
  const std::filesystem::path en = open_about(store, context);
  EXPECT_EQ(en, root() / "about.html");
  const std::string page = slurp(en);
  EXPECT_NE(
      page.find("<p>" + html_escape(context.build_settings().maker_name) + " · <a href=\"mailto:"),
      std::string::npos);
  EXPECT_NE(page.find(">" + context.build_settings().support_email + "</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"" + store.config().server + "/\">"), std::string::npos);
  store.set_language("de");
  EXPECT_EQ(open_about(store, context), root() / "programminfo.html");
  ASSERT_EQ(launcher->opened().size(), 2u);
}

TEST_F(GuideOperationsTest, AnOpenerThatCannotStartIsNoFailureButAnUnwritablePageIs) {
  launcher->set_failing(true);
  EXPECT_EQ(open_help(store, context), root() / "guide.html");
  EXPECT_TRUE(std::filesystem::exists(root() / "guide.html"));

  launcher->set_failing(false);
  launcher->clear();
  std::filesystem::create_directories(root() / "about.html");
  EXPECT_THROW(open_about(store, context), std::system_error);
  EXPECT_TRUE(launcher->opened().empty()) << "nothing is opened";
}

}  // namespace
}  // namespace kestrova
