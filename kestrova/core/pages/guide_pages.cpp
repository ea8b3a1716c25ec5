#include "kestrova/core/pages/guide_pages.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/pages/page_files.hpp"
#include "kestrova/core/pages/page_texts.hpp"
#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/html.hpp"
#include "kestrova/text/page_writer.hpp"
#include "kestrova/text/palette.hpp"
#include "kestrova/text/url_encoding.hpp"

namespace kestrova {
namespace {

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

constexpr const char* kViewport = "width=device-width,initial-scale=1";

// The rules that the guide and the about page share: the page, its links and its sections
// (`body_rest` and `section_rest` are what differs, from the width on and the padding on).
std::vector<std::string> guide_style(std::string_view body_rest, std::string_view section_rest) {
  using namespace palette;
  return {
      joined({"body{background:", PAGE, ";color:", TEXT, ";font:16px/1.55 system-ui;", body_rest}),
      joined({"a{color:", LINK, "}"}),
      joined({"section{background:", PANEL, ";border:1px solid ", BORDER, ";border-radius:10px;",
              section_rest}),
  };
}

void section(PageWriter& lines, std::string_view heading,
             const std::vector<std::string>& paragraphs) {
  lines.line(2, "<section>");
  lines.line(4, "<h2>" + std::string(heading) + "</h2>");
  for (const std::string& paragraph : paragraphs) lines.line(4, "<p>" + paragraph + "</p>");
  lines.line(2, "</section>");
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
  const GuideTexts& t = guide_texts(language);
  PageWriter lines(line_end);
  lines.start(i18n::page_language(language));
  std::vector<std::string> style =
      guide_style("max-width:900px;margin:0 auto;padding:24px}", "padding:16px;margin:14px 0}");
  style.emplace_back("h1,h2{margin-top:0}");
  style.push_back(joined({"code{background:", palette::CODE, ";border:1px solid ", palette::BORDER,
                          ";padding:2px 5px}"}));
  lines.head({kViewport, std::string(t.title) + " · Kestrova", std::move(style)});
  lines.line(0, "<body>");
  lines.line(2, "<h1>Kestrova – " + std::string(t.title) + "</h1>");

  section(lines, t.headings[0], {html_escape(access_sentence(language, state))});

  lines.line(2, "<section>");
  lines.line(4, "<h2>" + std::string(t.headings[1]) + "</h2>");
  lines.line(4, "<ol>");
  for (const char* item : t.list_items) {
    lines.line(6, "<li>" + fill_in(item, "code", "<code>neocp.txt</code>") + "</li>");
  }
  lines.line(4, "</ol>");
  lines.line(2, "</section>");

  section(lines, t.headings[2], {t.status_access});
  section(lines, t.headings[3], {t.tray});
  section(lines, t.headings[4], {t.privacy[0], t.privacy[1]});
  section(lines, t.headings[5], {t.history});
  section(lines, t.headings[6],
          {fill_in(t.problems, "em", "<em>" + std::string(t.menu_entry) + "</em>")});

  lines.line(2, "<p><a href=\"" + html_escape(online_help_address(server, language)) + "\">" +
                    t.link_label + "</a></p>");
  lines.end();
  return std::move(lines).finish();
}

std::string about_page(std::string_view language, const AboutFacts& facts,
                       std::string_view line_end) {
  const GuideTexts& t = guide_texts(language);
  PageWriter lines(line_end);
  lines.start(i18n::page_language(language));
  lines.head({kViewport, std::string(t.about_title) + " · Kestrova",
              guide_style("max-width:760px;margin:0 auto;padding:24px}", "padding:18px}")});
  lines.line(0, "<body>");
  lines.line(2, "<section>");
  lines.line(4, "<h1>Kestrova</h1>");
  lines.line(4, "<p>" + html_escape(t.description) + "</p>");
  lines.line(4, "<p>Version " + html_escape(facts.version) + "</p>");
  lines.line(4, "<p>" + html_escape(facts.maker_name) + " · <a href=\"" +
                    html_escape("mailto:" + percent_encode(facts.support_email, "@")) + "\">" +
                    html_escape(facts.support_email) + "</a></p>");
  lines.line(4, "<p><a href=\"" + html_escape(site_root_address(facts.server)) + "\">" +
                    t.site_label + "</a></p>");
  lines.line(2, "</section>");
  lines.end();
  return std::move(lines).finish();
}

std::string online_help_url(const ConfigStore& store) {
  return online_help_address(store.config().server, store.language());
}

std::filesystem::path open_help(const ConfigStore& store, const Context& context) {
  const Config c = store.config();
  const std::string lang = i18n::normalize_language(c.language);
  const AccessState state{c.messages_10d, c.eligible, c.viewer_allowed};
  return write_and_open(context,
                        PageFile{guide_file_name(lang),
                                 guide_page(lang, state, c.server, platform::native_line_end())},
                        platform::Durability::kept);
}

std::filesystem::path open_about(const ConfigStore& store, const Context& context) {
  const Config c = store.config();
  const std::string lang = i18n::normalize_language(c.language);
  const BuildSettings& settings = context.build_settings();
  const AboutFacts facts{build::VERSION, settings.maker_name, settings.support_email, c.server};
  return write_and_open(
      context,
      PageFile{about_file_name(lang), about_page(lang, facts, platform::native_line_end())},
      platform::Durability::kept);
}

}  // namespace kestrova
