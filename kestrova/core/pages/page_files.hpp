// The writing of the pages into the data directory and their opening in the browser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "kestrova/core/state/context.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova {

// One page file: its name in the data directory and its bytes.
struct PageFile {
  std::string name;
  std::string bytes;
};

// Writes the pages `page(1)` to `page(count)` in that order into the context's data directory
// as `durability` says (after `rebuilt` pages the folder's left-over temporary files are
// cleaned, once for the set), hands the first page's file: URL to the context's launcher and
// returns that page's path. Whether the launcher could start a browser is not examined: a
// computer without one gives no message, and the pages are written all the same.
std::filesystem::path write_and_open(const Context& context, std::uint64_t count,
                                     const std::function<PageFile(std::uint64_t)>& page,
                                     platform::Durability durability);

// The same for one page.
std::filesystem::path write_and_open(const Context& context, PageFile page,
                                     platform::Durability durability);

}  // namespace kestrova
