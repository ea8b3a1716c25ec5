#include "kestrova/core/support/guide_pages.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/state/output_file.hpp"
#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/html.hpp"
#include "kestrova/text/url_encoding.hpp"

namespace kestrova {
namespace {

// The texts of one language; fixed texts go into the pages as they are.
struct GuideTexts {
  const char* title;
  const char* link_label;
  const char* headings[7];
  const char* list_items[4];  // item 3 holds "{code}" where the file name stands
  const char* status_access;  // section 3
  const char* tray;           // section 4
  const char* privacy[2];     // section 5
  const char* history;        // section 6
  const char* problems;       // section 7, "{em}" where the menu entry stands
  const char* menu_entry;
  const char* about_title;
  const char* description;
  const char* site_label;
};

constexpr i18n::Bilingual<GuideTexts> kTexts{
    {
        "User guide",
        "Open the current online guide",
        {"Current participation state", "What the client does", "Status and map access",
         "Tray icon", "Location and privacy", "Local report history", "Problems and diagnostics"},
        {"It contacts only the coordination server at the interval returned by that server.",
         "New clients send at most one presence message per minute until ten messages have been "
         "recorded.",
         "A client downloads the MPC {code} file only after receiving a one-time signed "
         "assignment. "
         "The same client waits at least five minutes between MPC checks.",
         "The result contains availability, duration, HTTP status, byte count and a content "
         "hash\u2014not the NEOCP contents."},
        "During the first 24 hours after registration a new installation can see the status and "
        "the map at once. After that it needs at least ten presence messages within the previous "
        "ten days. To open the map, the client asks for a short-lived signed map ticket: the "
        "ticket holds no installation ID, stays in the fragment of the map's URL and is verified "
        "by the map's server interface. The server issues at most one ticket per client and "
        "minute. The map shows when its ticket expires and, once it has expired, leads back "
        "through the client.",
        "The dark-blue radar icon sits in the Windows notification area and may be hidden behind "
        "the arrow for hidden icons. A right-click opens status, progress, map, local report "
        "history, complete CSV and TXT exports, this guide, diagnostics, the e-mail error report "
        "and the language choice. The availability of the coordination server and that of the "
        "MPC/NEOCP stand in separate lines; the menu also shows the measurement quality, the last "
        "and the next server contact and an available update. A regional disagreement shows "
        "yellow. The tray always shows the progress from 0/10 to 10/10 and the UTC time at which "
        "the oldest required presence message expires; hovering over the icon shows this "
        "participation information together with the current state of the server and of the "
        "MPC. The context menu is rebuilt after every change of state, and a second start is "
        "detected and stopped at once.",
        {"In IP mode the server derives an approximate location cell and the internet provider. "
         "Browser and manual positions are coarsened locally before they are sent; exact "
         "coordinates are never sent. Public map points are coarsened to about 10 km.",
         "The random installation ID lives in the application's data directory and on Windows is "
         "mirrored per user in the registry. It comes from no hardware or account data. It is "
         "sent, as a pseudonym, to the product's server with the version request, which runs at "
         "most once a day."},
        "The history view shows at most 300 reports per page and scrolls only with the browser's "
        "normal scroll bar. Older reports stay reachable in blocks of 300. Complete CSV and TXT "
        "archives can be exported locally.",
        "Choose {em} in the tray. The client itself determines the operating system or Linux "
        "distribution, the operating system version, the architecture, the version of its C++ "
        "runtime library and the program version, creates a diagnostics ZIP and opens your e-mail "
        "program. The ZIP stays on your computer until you attach it and send it. It leaves out "
        "config.json with the client secret, and its system summary names the installation only "
        "by the last eight characters of its ID; the end of the report history that it carries "
        "holds the full installation ID of every report. Windows is tested, while the Linux and "
        "macOS builds have not yet been tested in practice; error reports are welcome.",
        "Send error report by email",
        "About",
        "Distributed availability monitor for the MPC NEOCP endpoint.",
        "Product website",
    },
    {
        "Ausführliche Anleitung",
        "Aktuelle Online-Anleitung öffnen",
        {"Aktueller Teilnahmestand", "Was der Client genau tut", "Zugriff auf Status und Karte",
         "Tray-Symbol", "Standort und Datenschutz", "Lokale Meldehistorie",
         "Probleme und Diagnose"},
        {"Er kontaktiert den Koordinationsserver nur in dem Takt, den der Server zurückmeldet.",
         "Neue Clients senden höchstens eine Anwesenheitsmeldung pro Minute, bis zehn Meldungen "
         "erfasst sind.",
         "Der Client lädt die MPC-Datei {code} nur nach einer einmaligen, serverseitigen "
         "Prüfzuweisung. Zwischen zwei MPC-Prüfungen desselben Clients liegen mindestens fünf "
         "Minuten.",
         "Gemeldet werden Erreichbarkeit, Laufzeit, HTTP-Status, Dateigröße und Inhalts-Hash "
         "\u2013 nicht der Inhalt der NEOCP-Datei."},
        "In den ersten 24 Stunden nach der Registrierung sieht eine neue Installation Status und "
        "Karte sofort. Danach braucht sie mindestens zehn Anwesenheitsmeldungen innerhalb der "
        "vergangenen zehn Tage. Zum Öffnen der Karte fordert der Client ein kurzlebiges, "
        "signiertes Kartenticket an: Es enthält keine Installations-ID, bleibt im Fragment der "
        "Karten-URL und wird von der Serverschnittstelle der Karte geprüft. Der Server stellt "
        "höchstens ein Ticket pro Client und Minute aus. Die Karte zeigt, wann ihr Ticket "
        "abläuft, und führt nach dem Ablauf über den Client zurück.",
        "Das dunkelblaue Radarsymbol sitzt im Windows-Infobereich und liegt unter Umständen "
        "hinter dem Pfeil für ausgeblendete Symbole. Ein Rechtsklick öffnet Status, Fortschritt, "
        "Karte, lokale Meldehistorie, vollständige CSV- und TXT-Exporte, diese Anleitung, "
        "Diagnose, die Fehlermeldung per E-Mail und die Sprachwahl. Die Erreichbarkeit des "
        "Koordinationsservers und die der MPC/NEOCP stehen in getrennten Zeilen; das Menü zeigt "
        "außerdem die Messqualität, den letzten und den nächsten Serverkontakt und ein "
        "verfügbares Update. Eine regionale Abweichung erscheint gelb. Das Tray-Symbol zeigt "
        "immer den Fortschritt von 0/10 bis 10/10 und die UTC-Zeit, zu der die älteste nötige "
        "Anwesenheitsmeldung verfällt; wer mit der Maus über dem Symbol verweilt, sieht diese "
        "Teilnahmeangaben zusammen mit dem aktuellen Stand von Server und MPC. Das Kontextmenü "
        "wird nach jeder Zustandsänderung neu aufgebaut, und ein zweiter Start wird erkannt und "
        "sofort beendet.",
        {"Im IP-Modus leitet der Server eine ungefähre Standortzelle und den Internetanbieter ab. "
         "Browser- und manuelle Positionen werden vor dem Senden lokal vergröbert; genaue "
         "Koordinaten werden nie gesendet. Öffentliche Kartenpunkte sind auf etwa 10 km "
         "vergröbert.",
         "Die zufällige Installations-ID liegt im Datenverzeichnis der Anwendung und wird unter "
         "Windows pro Benutzer in der Registry gespiegelt. Sie stammt aus keinen Hardware- oder "
         "Kontodaten. Sie wird als Pseudonym mit der Versionsabfrage an den Server des Produkts "
         "gesendet, die höchstens einmal am Tag läuft."},
        "Die Historienansicht zeigt höchstens 300 Meldungen pro Seite und scrollt nur mit der "
        "normalen Bildlaufleiste des Browsers. Ältere Meldungen bleiben in Blöcken zu 300 "
        "erreichbar. Vollständige CSV- und TXT-Archive lassen sich lokal exportieren.",
        "Wählen Sie im Tray {em}. Der Client ermittelt selbst das Betriebssystem oder die "
        "Linux-Distribution, die Betriebssystemversion, die Architektur, die Version seiner "
        "C++-Laufzeitbibliothek und die Programmversion, erzeugt ein Diagnose-ZIP und öffnet Ihr "
        "E-Mail-Programm. Das ZIP bleibt auf Ihrem Computer, bis Sie es anhängen und senden. Es "
        "enthält nicht die config.json mit dem Client-Geheimnis, und seine Systemübersicht nennt "
        "die Installation nur mit den letzten acht Zeichen ihrer ID; das mitgelieferte Ende der "
        "Meldehistorie enthält dagegen die vollständige Installations-ID jeder Meldung. Windows "
        "ist getestet, die Linux- und macOS-Fassungen wurden in der Praxis noch nicht getestet; "
        "Fehlermeldungen sind willkommen.",
        "Fehlermeldung per E-Mail senden",
        "Programminfo",
        "Verteilter Erreichbarkeitsmonitor für den MPC-NEOCP-Endpunkt.",
        "Produktwebseite",
    },
};

// Replaces the one "{name}" in `text` by `value`.
std::string fill_in(std::string_view text, std::string_view name, std::string_view value) {
  std::string out(text);
  std::string placeholder(1, '{');
  placeholder += name;
  placeholder += '}';
  const std::size_t at = out.find(placeholder);
  if (at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

// Lines of a page, each with its indent.
class Lines {
 public:
  void add(std::size_t indent, std::string_view text) {
    lines_.push_back(std::string(indent, ' ') + std::string(text));
  }
  std::string join(std::string_view line_end) const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += line_end;
      out += lines_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

constexpr const char* kViewport =
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";

void head(Lines& lines, const char* lang, std::string_view title,
          const std::vector<std::string_view>& rules) {
  lines.add(0, "<!doctype html>");
  lines.add(0, std::string("<html lang=\"") + lang + "\">");
  lines.add(0, "<head>");
  lines.add(2, "<meta charset=\"utf-8\">");
  lines.add(2, kViewport);
  lines.add(2, "<title>" + std::string(title) + " · Kestrova</title>");
  lines.add(2, "<style>");
  for (const std::string_view rule : rules) lines.add(4, rule);
  lines.add(2, "</style>");
  lines.add(0, "</head>");
}

void section(Lines& lines, std::string_view heading, const std::vector<std::string>& paragraphs) {
  lines.add(2, "<section>");
  lines.add(4, "<h2>" + std::string(heading) + "</h2>");
  for (const std::string& paragraph : paragraphs) lines.add(4, "<p>" + paragraph + "</p>");
  lines.add(2, "</section>");
}

}  // namespace

std::string access_sentence(std::string_view language, const AccessState& state) {
  const std::int64_t count = std::clamp<std::int64_t>(state.messages_10d, 0, 10);
  const std::string shown = std::to_string(count);
  const std::string remaining = std::to_string(10 - count);
  if (state.eligible) {
    return i18n::Bilingual{"Participation is enabled.", "Die Teilnahme ist freigeschaltet."}.pick(
        language);
  }
  if (state.viewer_allowed) {
    return i18n::Bilingual{"First-day access is active. Participation setup: " + shown +
                               "/10 messages, about " + remaining + " minutes remaining.",
                           "Der Sofortzugriff am ersten Tag ist aktiv. Teilnahmeaufbau: " + shown +
                               "/10 Meldungen, noch ungefähr " + remaining + " Minuten."}
        .pick(language);
  }
  return i18n::Bilingual{"Access is paused. Participation setup: " + shown + "/10 messages.",
                         "Der Zugriff pausiert. Teilnahmeaufbau: " + shown + "/10 Meldungen."}
      .pick(language);
}

std::string online_help_address(std::string_view server, std::string_view language) {
  return strip_trailing_slashes(server) +
         i18n::Bilingual{"/help.html", "/hilfe.html"}.pick(language);
}

std::string site_root_address(std::string_view server) {
  return strip_trailing_slashes(server) + "/";
}

std::string guide_file_name(std::string_view language) {
  return i18n::Bilingual{"guide.html", "anleitung.html"}.pick(language);
}

std::string about_file_name(std::string_view language) {
  return i18n::Bilingual{"about.html", "programminfo.html"}.pick(language);
}

std::string guide_page(std::string_view language, const AccessState& state, std::string_view server,
                       std::string_view line_end) {
  const GuideTexts& t = kTexts.pick(language);
  Lines lines;
  // Each text below is one CSS rule; the long ones are split over two literals.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  head(
      lines, i18n::page_language(language), t.title,
      {"body{background:#07101e;color:#edf4fb;font:16px/1.55 system-ui;max-width:900px;"
       "margin:0 auto;padding:24px}",
       "a{color:#8bc9ff}",
       "section{background:#10233e;border:1px solid #2c557d;border-radius:10px;padding:16px;"
       "margin:14px 0}",
       "h1,h2{margin-top:0}", "code{background:#06101d;border:1px solid #2c557d;padding:2px 5px}"});
  // NOLINTEND(bugprone-suspicious-missing-comma)
  lines.add(0, "<body>");
  lines.add(2, "<h1>Kestrova – " + std::string(t.title) + "</h1>");

  section(lines, t.headings[0], {html_escape(access_sentence(language, state))});

  lines.add(2, "<section>");
  lines.add(4, "<h2>" + std::string(t.headings[1]) + "</h2>");
  lines.add(4, "<ol>");
  for (const char* item : t.list_items) {
    lines.add(6, "<li>" + fill_in(item, "code", "<code>neocp.txt</code>") + "</li>");
  }
  lines.add(4, "</ol>");
  lines.add(2, "</section>");

  section(lines, t.headings[2], {t.status_access});
  section(lines, t.headings[3], {t.tray});
  section(lines, t.headings[4], {t.privacy[0], t.privacy[1]});
  section(lines, t.headings[5], {t.history});
  section(lines, t.headings[6],
          {fill_in(t.problems, "em", "<em>" + std::string(t.menu_entry) + "</em>")});

  lines.add(2, "<p><a href=\"" + html_escape(online_help_address(server, language)) + "\">" +
                   t.link_label + "</a></p>");
  lines.add(0, "</body>");
  lines.add(0, "</html>");
  return lines.join(line_end);
}

std::string about_page(std::string_view language, const AboutFacts& facts,
                       std::string_view line_end) {
  const GuideTexts& t = kTexts.pick(language);
  Lines lines;
  head(lines, i18n::page_language(language), t.about_title,
       {"body{background:#07101e;color:#edf4fb;font:16px/1.55 system-ui;max-width:760px;"
        "margin:0 auto;padding:24px}",
        "a{color:#8bc9ff}",
        "section{background:#10233e;border:1px solid #2c557d;border-radius:10px;padding:18px}"});
  lines.add(0, "<body>");
  lines.add(2, "<section>");
  lines.add(4, "<h1>Kestrova</h1>");
  lines.add(4, "<p>" + html_escape(t.description) + "</p>");
  lines.add(4, "<p>Version " + html_escape(facts.version) + "</p>");
  lines.add(4, "<p>" + html_escape(facts.maker_name) + " · <a href=\"" +
                   html_escape("mailto:" + percent_encode(facts.support_email, "@")) + "\">" +
                   html_escape(facts.support_email) + "</a></p>");
  lines.add(4, "<p><a href=\"" + html_escape(site_root_address(facts.server)) + "\">" +
                   t.site_label + "</a></p>");
  lines.add(2, "</section>");
  lines.add(0, "</body>");
  lines.add(0, "</html>");
  return lines.join(line_end);
}

std::string online_help_url(const ConfigStore& store) {
  return online_help_address(store.config().server, store.language());
}

namespace {

// Writes a page into the data directory and hands its file: URL to the launcher, whose
// outcome is not examined: a computer without a browser gives no message.
std::filesystem::path write_and_open(const Context& context, const std::string& file_name,
                                     const std::string& page) {
  std::filesystem::path path = context.paths().root / file_name;
  write_whole_file(path, page);
  try {
    context.launcher().open(file_url(path));
  } catch (const std::exception&) {
    // The opener could not even be started; the page is written all the same.
  }
  return path;
}

}  // namespace

std::filesystem::path open_help(const ConfigStore& store, const Context& context) {
  const Config c = store.config();
  const std::string lang = i18n::normalize_language(c.language);
  const AccessState state{c.messages_10d, c.eligible, c.viewer_allowed};
  return write_and_open(context, guide_file_name(lang),
                        guide_page(lang, state, c.server, platform::native_line_end()));
}

std::filesystem::path open_about(const ConfigStore& store, const Context& context) {
  const Config c = store.config();
  const std::string lang = i18n::normalize_language(c.language);
  const BuildSettings& settings = context.build_settings();
  const AboutFacts facts{build::VERSION, settings.maker_name, settings.support_email, c.server};
  return write_and_open(context, about_file_name(lang),
                        about_page(lang, facts, platform::native_line_end()));
}

}  // namespace kestrova
