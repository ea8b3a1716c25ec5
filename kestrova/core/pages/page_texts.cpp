#include "kestrova/core/pages/page_texts.hpp"

#include "kestrova/i18n/bilingual.hpp"

namespace kestrova {
namespace {

constexpr i18n::Bilingual<HistoryTexts> kHistory{
    {
        "Local report history",
        "This file is generated locally only. Each page contains at most 300 reports.",
        {"Time", "Status", "Duration", "HTTP", "Error"},
        "No MPC check yet.",
        "Complete archive",
        "Page",
        "Newer 300",
        "Older 300",
        "Open guide",
        "Reachable",
        "Not reachable",
        "Unknown",
    },
    {
        "Eigene Meldehistorie",
        "Diese Datei wird ausschließlich lokal erzeugt. Jede Seite enthält höchstens 300 "
        "Meldungen.",
        {"Zeitpunkt", "Status", "Laufzeit", "HTTP", "Fehler"},
        "Noch keine MPC-Prüfung.",
        "Vollständiges Archiv",
        "Seite",
        "Neuere 300",
        "Ältere 300",
        "Anleitung öffnen",
        "Erreichbar",
        "Nicht erreichbar",
        "Unbekannt",
    },
};

constexpr i18n::Bilingual<StatisticsTexts> kStatistics{
    {
        "Statistics of the local report history",
        "This file is generated locally only, anew each time it is opened.",
        "Last",
        "days",
        "Made",
        "Checks",
        "Availability",
        "Median latency",
        "First check",
        "Last check",
        "Reachable",
        "Not reachable",
        "Median latency (ms, right axis)",
        "Checks over time",
        "Checks and median latency",
        {"per day", "per week", "per month", "per year"},
        "Failed checks by kind of error",
        "Failed checks by kind of error",
        "other kinds",
        "No failed check.",
        "The last 30 days with checks",
        {"Date", "Reachable", "Not reachable", "Median latency"},
        "No MPC check yet.",
    },
    {
        "Statistik der eigenen Meldehistorie",
        "Diese Datei wird ausschließlich lokal erzeugt, bei jedem Öffnen neu.",
        "Letzte",
        "Tage",
        "Erstellt",
        "Prüfungen",
        "Erreichbarkeit",
        "Median der Laufzeit",
        "Erste Prüfung",
        "Letzte Prüfung",
        "Erreichbar",
        "Nicht erreichbar",
        "Median der Laufzeit (ms, rechte Achse)",
        "Prüfungen im Zeitverlauf",
        "Prüfungen und Median der Laufzeit",
        {"pro Tag", "pro Woche", "pro Monat", "pro Jahr"},
        "Fehlgeschlagene Prüfungen nach Fehlerart",
        "Fehlgeschlagene Prüfungen nach Fehlerart",
        "weitere Arten",
        "Keine fehlgeschlagene Prüfung.",
        "Die letzten 30 Tage mit Prüfungen",
        {"Datum", "Erreichbar", "Nicht erreichbar", "Median der Laufzeit"},
        "Noch keine MPC-Prüfung.",
    },
};

constexpr i18n::Bilingual<GuideTexts> kGuide{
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

}  // namespace

const HistoryTexts& history_texts(std::string_view language) { return kHistory.pick(language); }

const StatisticsTexts& statistics_texts(std::string_view language) {
  return kStatistics.pick(language);
}

const GuideTexts& guide_texts(std::string_view language) { return kGuide.pick(language); }

}  // namespace kestrova
