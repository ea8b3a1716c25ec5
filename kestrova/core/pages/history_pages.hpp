// The history pages: static HTML files in the data directory, newest report first,
// HISTORY_BLOCK_SIZE reports a page, linked to each other, to both archives and to the
// online guide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/core/history/history_record.hpp"
#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"

namespace kestrova {

// Reports on one page.
inline constexpr int HISTORY_BLOCK_SIZE = 300;

// meldehistorie.html for page 1, meldehistorie-N.html for page N from 2 on.
std::string history_page_file_name(std::uint64_t page);

// "Page p/P · first–last / T" ("Seite" unless `language` is "en").
std::string history_range_line(std::string_view language, std::uint64_t page, std::uint64_t pages,
                               std::uint64_t records);

// The links to the newer and the older page, as far as they exist, joined by " · ".
std::string history_navigation(std::string_view language, std::uint64_t page, std::uint64_t pages);

// The table row of a record read by RecordReader, appended to `out`: time, status, duration,
// HTTP status and kind of error.
void append_history_row(std::string& out, std::string_view language, const RecordReader& record,
                        std::string& scratch);

// What a page links to, as finished addresses (escaped where they are inserted).
struct HistoryPageLinks {
  std::string csv_url;
  std::string txt_url;
  std::string guide_url;
};

// One whole page: `rows` are its finished table rows, empty for the page of an empty
// history. Lines are separated by `line_end`, with none after the last.
std::string history_page(std::string_view language, std::uint64_t page, std::uint64_t pages,
                         std::uint64_t records, std::string_view rows,
                         const HistoryPageLinks& links, std::string_view line_end);

// Writes both archives (logging history_exported for each) and every page in the language of
// `store`, linking the guide at `guide_url`, opens the first page and returns its path. The
// pages are made anew from history.jsonl each time.
std::filesystem::path open_history(const ConfigStore& store, const Context& context,
                                   const std::string& guide_url);

}  // namespace kestrova
