#include "local_server/pages.hpp"

#include <map>

namespace kestrova::local_server {
namespace {

const char* const STYLE =
    "body{font-family:sans-serif;max-width:46em;margin:2em auto;padding:0 1em;line-height:1.5}"
    "nav a{margin-right:1em}.up{color:#1a7f37}.down{color:#b42318}.unknown{color:#666}"
    "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.2em .6em}";

std::string frame(const std::string& lang, const std::string& title, const std::string& body,
                  const std::string& script = "") {
  const bool de = lang == "de";
  std::string nav = de ? "<nav><a href=\"/\">Start</a><a href=\"/download.html\">Download</a>"
                         "<a href=\"/hilfe.html\">Hilfe</a><a href=\"/help.html\">English</a></nav>"
                       : "<nav><a href=\"/\">Home</a><a href=\"/downloads.html\">Downloads</a>"
                         "<a href=\"/help.html\">Help</a><a href=\"/hilfe.html\">Deutsch</a></nav>";
  return "<!DOCTYPE html>\n<html lang=\"" + lang +
         "\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\">\n<title>" +
         title + "</title>\n<style>" + STYLE + "</style>\n" +
         (script.empty() ? "" : "<script src=\"" + script + "\" defer></script>\n") +
         "</head>\n<body>\n" + nav + "\n<h1>" + title + "</h1>\n" + body + "\n</body>\n</html>\n";
}

std::string map_page(const std::string& lang) {
  const bool de = lang == "de";
  return frame(lang, de ? "Statuskarte" : "Status map",
               std::string("<p id=\"state\" class=\"unknown\">") +
                   (de ? "Lade den Status …" : "Loading the status …") +
                   "</p>\n<p id=\"counts\"></p>\n<p id=\"expiry\"></p>\n"
                   "<table id=\"cells\" hidden><thead><tr><th>" +
                   (de ? "Zelle" : "Cell") + "</th><th>" + (de ? "erreichbar" : "up") +
                   "</th><th>" + (de ? "nicht erreichbar" : "down") +
                   "</th></tr></thead><tbody></tbody></table>\n"
                   "<p><a href=\"kestrova://map\">" +
                   (de ? "Karte neu öffnen" : "Open the map again") + "</a></p>",
               "/map.js");
}

// Reads the ticket and its expiry from the fragment, removes the fragment from the address
// bar, and shows the status that the ticket unlocks. Every value goes in as text, never as
// markup.
const char* const MAP_SCRIPT = R"JS("use strict";
(function () {
  var de = document.documentElement.lang === "de";
  var t = de ? {
    up: "Die NEOCP-Liste ist erreichbar.", down: "Die NEOCP-Liste ist nicht erreichbar.",
    unknown: "Status unbekannt: noch keine Meldungen.", disagree: " Regional unterschiedlich.",
    counts: "{s} Stationen ({u} erreichbar, {d} nicht erreichbar) bei {p} Anbietern.",
    expiry: "Zugang gültig bis {e}.", none: "Kein Kartenzugang in der Adresse.",
    refused: "Der Kartenzugang ist ungültig oder abgelaufen.", failed: "Der Status konnte nicht geladen werden."
  } : {
    up: "The NEOCP list is reachable.", down: "The NEOCP list is not reachable.",
    unknown: "Status unknown: no reports yet.", disagree: " Regional disagreement.",
    counts: "{s} stations ({u} up, {d} down) at {p} providers.",
    expiry: "Access valid until {e}.", none: "No map access in the address.",
    refused: "The map access is invalid or has expired.", failed: "The status could not be loaded."
  };
  var params = new URLSearchParams(window.location.hash.replace(/^#/, ""));
  var access = params.get("access") || "";
  var expires = params.get("expires") || "";
  if (window.location.hash) {
    history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  var state = document.getElementById("state");
  function show(text, cls) { state.textContent = text; state.className = cls; }
  if (!access) { show(t.none, "unknown"); return; }
  if (expires) document.getElementById("expiry").textContent = t.expiry.replace("{e}", expires);
  fetch("/api/v1/map", { headers: { "Authorization": "Bearer " + access }, cache: "no-store" })
    .then(function (r) {
      if (r.status === 401) { show(t.refused, "down"); return null; }
      if (!r.ok) throw new Error(String(r.status));
      return r.json();
    })
    .then(function (data) {
      if (!data) return;
      var s = data.status;
      var kind = s.status === "up" || s.status === "down" ? s.status : "unknown";
      show(t[kind] + (s.regional_disagreement ? t.disagree : ""), kind);
      document.getElementById("counts").textContent = t.counts
        .replace("{s}", s.reporting_stations).replace("{u}", s.up_stations)
        .replace("{d}", s.down_stations).replace("{p}", s.reporting_providers);
      var body = document.querySelector("#cells tbody");
      data.cells.forEach(function (c) {
        var row = document.createElement("tr");
        [c.cell, c.up, c.down].forEach(function (v) {
          var cell = document.createElement("td");
          cell.textContent = String(v);
          row.appendChild(cell);
        });
        body.appendChild(row);
      });
      document.getElementById("cells").hidden = data.cells.length === 0;
    })
    .catch(function () { show(t.failed, "unknown"); });
})();
)JS";

std::map<std::string, Page> make_pages() {
  const std::string html = "text/html; charset=utf-8";
  std::map<std::string, Page> pages;
  pages["/"] = {html,
                frame("en", "Kestrova",
                      "<p>Kestrova watches, together with many volunteer installations, whether "
                      "the Minor Planet Center's NEO Confirmation Page list can be reached.</p>"
                      "<p lang=\"de\">Kestrova beobachtet gemeinsam mit vielen freiwilligen "
                      "Installationen, ob die NEOCP-Liste des Minor Planet Center erreichbar "
                      "ist.</p><p>This is a local coordination server for development and "
                      "demonstrations.</p>")};
  pages["/download.html"] = {
      html, frame("de", "Download",
                  "<p>Kestrova wird aus den Quellen gebaut: <code>scripts/run.sh</code> "
                  "installiert, was nötig ist, baut und startet das Programm.</p>")};
  pages["/downloads.html"] = {
      html, frame("en", "Downloads",
                  "<p>Kestrova is built from source: <code>scripts/run.sh</code> installs "
                  "what is needed, builds and starts the program.</p>")};
  pages["/hilfe.html"] = {
      html, frame("de", "Hilfe",
                  "<p>Die Installation meldet sich regelmäßig beim Koordinationsserver und "
                  "prüft ab und zu die NEOCP-Liste. Wer am ersten Tag dabei ist oder in zehn "
                  "Tagen zehn Präsenzmeldungen gesendet hat, sieht Status und Karte.</p>"
                  "<p><code>kestrova status</code> zeigt den Status, <code>kestrova map</code> "
                  "öffnet die Karte.</p>")};
  pages["/help.html"] = {
      html, frame("en", "Help",
                  "<p>The installation reports its presence to the coordination server "
                  "regularly and now and then checks the NEOCP list. During the first day, "
                  "and while ten presence messages fall within ten days, the status and the "
                  "map are open to it.</p><p><code>kestrova status</code> shows the status, "
                  "<code>kestrova map</code> opens the map.</p>")};
  pages["/karte.html"] = {html, map_page("de")};
  pages["/map.html"] = {html, map_page("en")};
  pages["/map.js"] = {"text/javascript; charset=utf-8", MAP_SCRIPT};
  return pages;
}

}  // namespace

std::optional<Page> page_at(const std::string& path) {
  static const std::map<std::string, Page> pages = make_pages();
  const auto it = pages.find(path);
  if (it == pages.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrova::local_server
