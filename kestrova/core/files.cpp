/*
 * Creates the data directory on request and writes JSON to disk, either replacing a whole file or
 * appending one line.
 */
#include "kestrova/core/files.hpp"

#include "kestrova/platform/platform.hpp"

namespace kestrova {

std::filesystem::path app_dir() {
  std::filesystem::path dir = platform::data_root() / MAKER_FOLDER / APP_NAME;
  platform::create_private_directories(dir);
  return dir;
}

void atomic_json(const std::filesystem::path& path, const Json& value) {
  std::filesystem::path temp = path;
  // Added to the full name, config.json gives config.json.tmp, in the same folder as the target.
  temp += ".tmp";
  platform::replace_file_atomically(path, temp, to_config_json(value));
}

void append_jsonl(const std::filesystem::path& path, const Json& value) {
  platform::append_line(path, to_jsonl(value) + platform::native_line_end());
}

}  // namespace kestrova
