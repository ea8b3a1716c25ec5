#include "kestrova/core/state/files.hpp"

#include <string_view>

#include "kestrova/build_settings.hpp"
#include "kestrova/platform/platform.hpp"

namespace kestrova {

std::filesystem::path app_dir() {
  std::filesystem::path dir = platform::data_root() / build::MAKER_NAME / APP_NAME;
  platform::create_private_directories(dir);
  return dir;
}

std::string config_file_text(const Json& value) {
  std::string text = to_config_json(value);
  const std::string_view line_end = platform::native_line_end();
  if (line_end == "\n") return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  return out;
}

void append_jsonl(const std::filesystem::path& path, const Json& value) {
  platform::append_line(path, to_jsonl(value) + platform::native_line_end());
}

}  // namespace kestrova
