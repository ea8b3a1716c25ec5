// The fixed texts of the pages in English and German, side by side: one struct per page (the
// guide's serves the about page too), chosen by the language's one rule (English for "en",
// German otherwise). They go into the pages as they are, without escaping.
#pragma once

#include <string_view>

namespace kestrova {

// The history pages.
struct HistoryTexts {
  const char* title;
  const char* note;
  const char* headings[5];
  const char* empty;
  const char* archive;
  const char* page;
  const char* newer;
  const char* older;
  const char* guide;
  const char* up;
  const char* down;
  const char* unknown;
};

// The statistics page and its charts.
struct StatisticsTexts {
  const char* title;
  const char* note;
  const char* window;  // followed by the number of days
  const char* window_days;
  const char* made;
  const char* checks;
  const char* availability;
  const char* median;
  const char* first;
  const char* last;
  const char* up;
  const char* down;
  const char* latency_legend;
  const char* time_chart;
  const char* time_chart_title;  // followed by the dates and the span
  const char* spans[4];
  const char* errors_chart;
  const char* errors_title;
  const char* other_classes;
  const char* no_errors;
  const char* table;
  const char* headings[4];
  const char* empty;
};

// The guide and the about page.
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

const HistoryTexts& history_texts(std::string_view language);
const StatisticsTexts& statistics_texts(std::string_view language);
const GuideTexts& guide_texts(std::string_view language);

}  // namespace kestrova
