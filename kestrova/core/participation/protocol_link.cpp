#include "kestrova/core/participation/protocol_link.hpp"

#include <chrono>
#include <system_error>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/participation/viewer.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  // The scheme: letters, digits, "+", "-", "." before the first ":", beginning with a letter.
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool valid = true;
    for (std::size_t i = 0; i < colon && valid; ++i) valid = is_scheme_char(url[i], i == 0);
    if (valid) {
      parts.scheme = std::string(url.substr(0, colon));
      url.remove_prefix(colon + 1);
    }
  }
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (const std::size_t question = url.find('?'); question != std::string_view::npos) {
    parts.query = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    const std::size_t slash = url.find('/');
    parts.authority = std::string(url.substr(0, slash));
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  parts.path = std::string(url);
  return parts;
}

std::string desktop_string(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktop_exec_quote(std::string_view path) {
  // The Exec rules inside the double quotes first, then the string value's escapes.
  std::string quoted;
  for (const char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  return desktop_string(quoted);
}

std::string protocol_desktop_entry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kestrova\n"
         "Exec=\"" +
         desktop_exec_quote(executable.string()) +
         "\" %u\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "MimeType=x-scheme-handler/kestrova;\n";
}

bool is_installed_tray_launcher(const std::filesystem::path& executable,
                                const std::filesystem::path& build_tree) {
  if (executable.stem() != "kestrova-tray") return false;
  std::error_code ec;
  const std::filesystem::path tree = std::filesystem::weakly_canonical(build_tree, ec);
  if (ec || tree.empty()) return true;
  const std::filesystem::path relative = executable.lexically_relative(tree);
  return relative.empty() || *relative.begin() == "..";
}

bool write_desktop_entry(const std::filesystem::path& applications_dir,
                         const std::string& content) {
  std::filesystem::create_directories(applications_dir);
  const std::filesystem::path entry = applications_dir / "kestrova.desktop";
  std::error_code ec;
  if (std::filesystem::exists(entry, ec)) {
    const std::string present = platform::read_file(entry, DESKTOP_ENTRY_MAX_BYTES);
    if (!decode_utf8(present)) throw Error(entry.string() + " is not UTF-8 text");
    if (present == content) return false;
  }
  // A temporary file of a new random name, created exclusively: nothing already there (a link
  // planted at a fixed name) is opened or followed. Readable by the owner only, as before.
  platform::ReplacementFile file(entry, true);
  file.write(content);
  file.commit();
  return true;
}

std::string handle_protocol_url(ConfigStore& store, const Context& context, std::string_view url) {
  const UrlParts parts = split_url(url);
  if (!parts.scheme || !equals_ignoring_ascii_case(*parts.scheme, "kestrova") || !parts.authority ||
      !equals_ignoring_ascii_case(*parts.authority, "map")) {
    throw Error(i18n::tr(store.language(), "protocol_invalid"));
  }
  return open_map(store, context);
}

void register_protocol_handler(const Context& context) {
  if (platform::system_family() != platform::SystemFamily::linux_kernel) return;
  const std::filesystem::path executable = platform::executable_path();
  if (!is_installed_tray_launcher(executable, build::BUILD_TREE)) return;
  // A desktop entry is UTF-8 text; a path that is not cannot be written into it, and an
  // entry holding it would stop every later start.
  if (!decode_utf8(executable.string())) {
    log_event(context, "protocol_registration_failed", Json{{"platform", "linux"}});
    return;
  }
  write_desktop_entry(platform::home_dir() / ".local" / "share" / "applications",
                      protocol_desktop_entry(executable));
  const platform::RunOutcome outcome =
      context.runner().run("xdg-mime", {"default", "kestrova.desktop", "x-scheme-handler/kestrova"},
                           std::chrono::seconds(10));
  if (outcome != platform::RunOutcome::finished) {
    log_event(context, "protocol_registration_failed", Json{{"platform", "linux"}});
  }
}

}  // namespace kestrova
