#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/i18n/catalogue_internal.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kestrova::i18n {
namespace {

struct Text {
  std::string_view key;
  std::string_view de;
  std::string_view en;
};

// One row per key, so that both languages always have the same keys in the same order.
// Placeholders are names in braces; no text holds any other brace.
constexpr std::array<Text, 54> kTexts{{
    {"loading", "Status wird geladen …", "Loading status …"},
    {"participation_check", "Teilnahme wird geprüft …", "Checking participation …"},
    {"eligible", "Teilnahme: {count}/10 · älteste nötige Meldung verfällt {expires}",
     "Participation: {count}/10 · oldest required message expires {expires}"},
    {"onboarding",
     "Aufbau: {count}/10 · noch ungefähr {minutes} Minuten · älteste Meldung verfällt {expires}",
     "Setup: {count}/10 · about {minutes} minutes remaining · oldest message expires {expires}"},
    {"onboarding_empty",
     "Aufbau: {count}/10 · noch ungefähr {minutes} Minuten · noch keine Meldung gespeichert",
     "Setup: {count}/10 · about {minutes} minutes remaining · no message stored yet"},
    {"grace", "Startphase: Status und Karte sofort verfügbar",
     "First-day grace period: status and map available immediately"},
    {"access_locked", "Status/Karte noch nicht freigeschaltet", "Status/map not enabled yet"},
    {"mpc_up", "MPC/NEOCP: erreichbar", "MPC/NEOCP: reachable"},
    {"mpc_down", "MPC/NEOCP: nicht erreichbar", "MPC/NEOCP: not reachable"},
    {"mpc_unknown", "MPC/NEOCP: unbekannt (noch keine berechtigte Prüfung)",
     "MPC/NEOCP: unknown (no eligible check yet)"},
    {"mpc_mixed", "MPC/NEOCP: regionale Abweichung", "MPC/NEOCP: regional disagreement"},
    {"server_up", "Koordinationsserver: erreichbar", "Coordination server: reachable"},
    {"server_down", "Koordinationsserver: nicht erreichbar", "Coordination server: not reachable"},
    {"server_unknown", "Koordinationsserver: noch nicht geprüft",
     "Coordination server: not checked yet"},
    {"quality_none", "Messqualität: noch keine aktuelle Station",
     "Measurement quality: no current station yet"},
    {"quality_summary", "Messqualität: {stations} Stationen · {providers} Provider",
     "Measurement quality: {stations} stations · {providers} providers"},
    {"quality_mixed",
     "Messqualität: regionale Abweichung · {up} grün / {down} rot · {providers} Provider",
     "Measurement quality: regional disagreement · {up} green / {down} red · {providers} "
     "providers"},
    {"server_contact", "Server zuletzt: {last} · nächste Meldung in {seconds} s",
     "Server last reached: {last} · next message in {seconds} s"},
    {"update_available", "Update {version} verfügbar – Download öffnen",
     "Update {version} available – open download"},
    {"version_current", "Version {version} ist aktuell", "Version {version} is current"},
    {"open_map", "Karte öffnen", "Open map"},
    {"open_history", "Meldehistorie öffnen", "Open report history"},
    {"open_statistics", "Statistik", "Statistics"},
    {"export_history", "Meldearchiv exportieren", "Export report archive"},
    {"history_exported", "Vollständiges Meldearchiv als {format} exportiert",
     "Complete report archive exported as {format}"},
    {"open_help", "Anleitung öffnen", "Open guide"},
    {"about", "Programminfo", "About"},
    {"diagnostics", "Diagnosepaket erzeugen", "Create diagnostics package"},
    {"send_email", "Fehlermeldung per E-Mail senden", "Send error report by email"},
    {"email_opened", "E-Mail-Entwurf und Diagnoseordner wurden geöffnet.",
     "Email draft and diagnostics folder opened."},
    {"language", "Sprache / Language", "Language / Sprache"},
    {"quit", "Beenden", "Quit"},
    {"tray_started",
     "Der Client läuft. Das Radarsymbol befindet sich gegebenenfalls hinter dem Pfeil für "
     "ausgeblendete Symbole.",
     "The client is running. The radar icon may be located behind the arrow for hidden "
     "notification icons."},
    {"tray_area_missing",
     "Kestrova kann sein Symbol nicht zeigen: Diese Arbeitsumgebung hat keinen Infobereich "
     "(System-Tray). Installieren Sie die Erweiterung Ihrer Arbeitsumgebung für Tray-Symbole "
     "(unter GNOME: gnome-shell-extension-appindicator) und starten Sie Kestrova neu, oder "
     "nehmen Sie ohne Symbol als Benutzerdienst teil: systemctl --user enable --now "
     "kestrova.service",
     "Kestrova cannot show its icon: this desktop has no notification area (system tray). "
     "Install your desktop's extension for tray icons (on GNOME: "
     "gnome-shell-extension-appindicator) and start Kestrova again, or take part without an "
     "icon as a user service: systemctl --user enable --now kestrova.service"},
    {"language_changed", "Die Sprache wurde auf Deutsch umgestellt.",
     "The language has been changed to English."},
    {"status_locked",
     "Statuszugriff noch nicht freigeschaltet: Nach dem ersten Tag sind zehn "
     "Anwesenheitsmeldungen innerhalb von zehn Tagen erforderlich.",
     "Status access is not enabled yet: after the first day, ten presence messages within ten "
     "days are required."},
    {"map_locked",
     "Kartenzugriff noch nicht freigeschaltet: Nach dem ersten Tag sind zehn "
     "Anwesenheitsmeldungen innerhalb von zehn Tagen erforderlich.",
     "Map access is not enabled yet: after the first day, ten presence messages within ten days "
     "are required."},
    {"map_rate", "Die Karte darf höchstens einmal pro Minute neu geladen werden.",
     "The map can be reloaded at most once per minute."},
    {"map_token_invalid", "Der Server hat kein gültiges Kartenticket geliefert.",
     "The server did not provide a valid map ticket."},
    {"protocol_invalid", "Der Kestrova-Link ist ungültig.", "The Kestrova link is invalid."},
    {"invalid_location_mode", "Das Standortverfahren muss manual, browser oder ip sein.",
     "The location mode must be manual, browser, or ip."},
    {"invalid_coordinates",
     "Die Breite muss zwischen -90 und 90 liegen, die Länge zwischen -180 und 180.",
     "The latitude must lie between -90 and 90 and the longitude between -180 and 180."},
    {"manual_coordinates", "Für manual sind --latitude und --longitude erforderlich.",
     "manual requires --latitude and --longitude."},
    {"location_saved", "Standortverfahren gespeichert. Exakte Koordinaten werden nicht übertragen.",
     "Location method saved. Exact coordinates are not transmitted."},
    {"location_cell_saved", "Standortzelle gespeichert: {cell}", "Location cell saved: {cell}"},
    {"error", "Fehler: {detail}", "Error: {detail}"},
    // Progress lines of the command line, written to a terminal only.
    {"progress_registered", "Beim Koordinationsserver registriert.",
     "Registered with the coordination server."},
    {"progress_identity_replaced",
     "Neue Installations-ID: Der Server hat die bisherige abgelehnt, deren Client-Geheimnis "
     "verloren ist. Die Zählung der Anwesenheitsmeldungen innerhalb von zehn Tagen beginnt von "
     "vorn.",
     "New installation ID: the server refused the previous one, whose client secret was lost. "
     "The count of presence messages within ten days starts again."},
    {"progress_assignment", "Prüfzuweisung erhalten, fällig um {due}.",
     "Check assignment received, due at {due}."},
    {"progress_checking", "NEOCP-Liste wird geprüft …", "Checking the NEOCP list …"},
    {"progress_checked_up", "NEOCP-Liste erreichbar ({detail}, {ms} ms); Bericht gesendet.",
     "NEOCP list reachable ({detail}, {ms} ms); report sent."},
    {"progress_checked_down", "NEOCP-Liste nicht erreichbar ({detail}, {ms} ms); Bericht gesendet.",
     "NEOCP list not reachable ({detail}, {ms} ms); report sent."},
    {"progress_next_poll", "Nächste Abfrage in {seconds} s.", "Next poll in {seconds} s."},
    {"progress_location_page",
     "Standortseite geöffnet: {url} – falls sich kein Browser öffnet, diese Adresse von Hand "
     "aufrufen. Wartet bis zu {seconds} s.",
     "Location page opened: {url} – if no browser opens, open this address by hand. Waiting up "
     "to {seconds} s."},
}};

const Text* find_text(std::string_view key) {
  const auto it =
      std::find_if(kTexts.begin(), kTexts.end(), [&](const Text& t) { return t.key == key; });
  return it == kTexts.end() ? nullptr : &*it;
}

std::string fill(std::string_view templ, std::string_view key, const Args& values) {
  std::string out;
  out.reserve(templ.size());
  std::size_t pos = 0;
  while (pos < templ.size()) {
    const std::size_t open = templ.find('{', pos);
    if (open == std::string_view::npos) {
      break;
    }
    const std::size_t close = templ.find('}', open + 1);
    if (close == std::string_view::npos) {
      break;
    }
    out.append(templ, pos, open - pos);
    const std::string_view name = templ.substr(open + 1, close - open - 1);
    const auto value = std::find_if(values.begin(), values.end(),
                                    [&](const Arg& arg) { return arg.name == name; });
    if (value == values.end()) {
      throw std::invalid_argument("text '" + std::string(key) + "' needs a value for {" +
                                  std::string(name) + "}");
    }
    out += value->value;
    pos = close + 1;
  }
  out.append(templ, pos);
  return out;
}

}  // namespace

std::string normalize_language(std::optional<std::string_view> value) {
  const std::string_view text = value.value_or(std::string_view{});
  if (text.size() >= 2 && (text[0] == 'd' || text[0] == 'D') &&
      (text[1] == 'e' || text[1] == 'E')) {
    return "de";
  }
  return "en";
}

std::string tr(std::optional<std::string_view> language, std::string_view key, const Args& values) {
  const Text* text = find_text(key);
  if (text == nullptr) {
    // A key the catalogue lacks is shown as it is, never as a failure.
    return std::string(key);
  }
  return fill(normalize_language(language) == "de" ? text->de : text->en, key, values);
}

const std::vector<std::string_view>& catalogue_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> result;
    result.reserve(kTexts.size());
    for (const Text& text : kTexts) {
      result.push_back(text.key);
    }
    return result;
  }();
  return keys;
}

}  // namespace kestrova::i18n
