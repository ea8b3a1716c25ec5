#include "kestrova/core/pages/page_files.hpp"

#include <exception>
#include <utility>

#include "kestrova/core/state/output_file.hpp"
#include "kestrova/text/url_encoding.hpp"

namespace kestrova {

std::filesystem::path write_and_open(const Context& context, std::uint64_t count,
                                     const std::function<PageFile(std::uint64_t)>& page,
                                     platform::Durability durability) {
  const std::filesystem::path& root = context.paths().root;
  std::filesystem::path first;
  for (std::uint64_t number = 1; number <= count; ++number) {
    const PageFile file = page(number);
    write_whole_file(root / file.name, file.bytes, durability);
    if (number == 1) first = root / file.name;
  }
  if (durability == platform::Durability::rebuilt) platform::remove_abandoned_parts(root);
  try {
    context.launcher().open(file_url(first));
  } catch (const std::exception&) {
    // The opener could not even be started; the pages are written all the same.
  }
  return first;
}

std::filesystem::path write_and_open(const Context& context, PageFile page,
                                     platform::Durability durability) {
  return write_and_open(
      context, 1, [&](std::uint64_t) { return std::move(page); }, durability);
}

}  // namespace kestrova
