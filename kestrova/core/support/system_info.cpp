#include "kestrova/core/support/system_info.hpp"

#include <exception>

#include "kestrova/build_settings.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Undoes the shell escapes that os-release allows: \\ \$ \" \' \`.
std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == '\\' || next == '$' || next == '"' || next == '\'' || next == '`') {
        out += next;
        ++i;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

// The compiler that built the program, e.g. "GNU 12.2.0"; empty when the build did not
// name it.
std::string runtime_version() {
  std::string_view text = build::COMPILER;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values{{"NAME", "Linux"}, {"PRETTY_NAME", "Linux"}};
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;  // comments, blanks, junk
    const std::string_view key = line.substr(0, eq);
    bool valid_key = true;
    for (char c : key) valid_key = valid_key && is_name_char(c);
    if (!valid_key) continue;

    std::string_view value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The file's bytes need not be UTF-8; what is read from it goes into JSON records,
    // which must be.
    values[std::string(key)] = encode_utf8(decode_utf8_lossy(unescape(value)));
  }
  return values;
}

std::string linux_distribution(const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& path : candidates) {
    std::string text;
    try {
      text = platform::read_file(path, OS_RELEASE_MAX_BYTES);
    } catch (const std::exception&) {
      continue;  // missing or unreadable: try the next place
    }
    const auto values = parse_os_release(text);
    const auto get = [&](const char* key) {
      const auto it = values.find(key);
      return it == values.end() ? std::string() : it->second;
    };
    if (std::string pretty = get("PRETTY_NAME"); !pretty.empty()) return pretty;
    std::string joined = get("NAME");
    if (const std::string version = get("VERSION"); !version.empty()) {
      joined += joined.empty() ? version : " " + version;
    }
    return joined.empty() ? "unknown" : joined;
  }
  return "unknown";
}

SystemInformation system_information() {
  const platform::SystemDescription system = platform::describe_system();
  SystemInformation record{
      {"application_version", build::VERSION},
      {"operating_system", system.name},
      {"operating_system_release", system.release},
      {"operating_system_version", system.version},
      {"architecture", system.machine},
      {"runtime_version", runtime_version()},
  };
  switch (platform::system_family()) {
    case platform::SystemFamily::linux_kernel:
      record.emplace_back("linux_distribution", linux_distribution());
      break;
    case platform::SystemFamily::macos:
      record.emplace_back("macos_version", platform::macos_product_version());
      break;
    case platform::SystemFamily::windows:
      record.emplace_back("windows_edition", system.release);
      record.emplace_back("windows_build", system.version);
      break;
    case platform::SystemFamily::other:
      break;
  }
  // What the system tells of itself (the kernel's names) comes as bytes in no stated
  // encoding; the record goes into JSON.
  for (auto& [key, value] : record) {
    value = value.empty() ? "unknown" : encode_utf8(decode_utf8_lossy(value));
  }
  return record;
}

}  // namespace kestrova
