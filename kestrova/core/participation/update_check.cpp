#include "kestrova/core/participation/update_check.hpp"

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/core/transfer/http.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/i18n/catalogue.hpp"
#include "kestrova/text/url_encoding.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

bool is_line_boundary(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

VersionNumber::VersionNumber(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  digits_ = first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

std::strong_ordering VersionNumber::operator<=>(const VersionNumber& other) const {
  if (digits_.size() != other.digits_.size()) return digits_.size() <=> other.digits_.size();
  return digits_.compare(other.digits_) <=> 0;
}

VersionTuple version_tuple(std::string_view version) {
  VersionTuple tuple;
  for (;;) {
    const std::size_t dot = version.find('.');
    std::string digits;
    for (const char c : version.substr(0, dot)) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    tuple.emplace_back(digits);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return tuple;
}

std::vector<std::u32string> split_lines(std::u32string_view text) {
  std::vector<std::u32string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_line_boundary(text[i])) continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::map<std::string, std::string> parse_versions_text(std::u32string_view text) {
  std::map<std::string, std::string> values;
  for (const std::u32string& line : split_lines(text)) {
    const std::size_t eq = line.find(U'=');
    if (eq == std::u32string::npos) continue;
    const std::u32string_view view(line);
    values[encode_utf8(trim_white_space(view.substr(0, eq)))] =
        encode_utf8(trim_white_space(view.substr(eq + 1)));
  }
  return values;
}

bool is_newer_version(std::string_view latest) {
  return !latest.empty() && version_tuple(latest) > version_tuple(build::VERSION);
}

UpdateCheck check_update(ConfigStore& store, const Context& context) {
  const std::string today = context.clock().local_date();
  if (store.config().last_update_check_date != today) {
    // Saved before the request, so that a failed check is not repeated on the same date.
    store.update([&](Config& c) { c.last_update_check_date = today; },
                 config_fields(&Config::last_update_check_date));
    try {
      http::Request request;
      request.url = strip_trailing_slashes(store.config().server) + "/versions.txt?" +
                    form_encode_pairs({{"installation_id", store.config().installation_id}});
      request.headers = {{"User-Agent", user_agent()}};
      request.timeout = context.build_settings().update_timeout;
      request.deadline = context.build_settings().request_deadline;
      request.read_limit = UPDATE_READ_LIMIT;
      request.over_limit = http::OverLimit::keep_first;
      const http::Response response = http::perform(request);
      if (!http::is_success(response.status)) {
        throw HttpStatusError(response.status, http::status_message(response) + " (/versions.txt)");
      }
      const std::optional<std::u32string> text = decode_utf8(response.body);
      if (!text)
        throw ReplyError(FailureKind::invalid_utf8, "versions.txt is not valid UTF-8 text");
      const auto values = parse_versions_text(*text);
      const auto version = values.find("version");
      store.update([&](Config& c) {
        if (version != values.end() && !version->second.empty()) c.latest_version = version->second;
      });
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& failure) {
      Json fields = Json::object();
      fields["error"] = failure_kind_name(failure_kind(failure));
      fields["detail"] = failure_detail(failure, 300);
      try {
        log_event(context, "update_check_error", fields);
      } catch (const std::exception&) {
        // The check's failures never leave it; neither does a log that cannot be written.
      }
    }
  }
  const Config current = store.config();
  return UpdateCheck{current.latest_version,
                     update_available(store) && current.last_update_notice_date != today};
}

bool update_available(const ConfigStore& store) {
  const std::optional<std::string> latest = store.config().latest_version;
  return latest && is_newer_version(*latest);
}

std::string update_text(const ConfigStore& store) {
  if (update_available(store)) {
    // The version is the server's text, stored as it came; the menu and the notice show it
    // as printable text.
    return i18n::tr(
        store.language(), "update_available",
        {{"version", printable_text(*store.config().latest_version, SHOWN_TEXT_LIMIT)}});
  }
  return i18n::tr(store.language(), "version_current", {{"version", build::VERSION}});
}

std::string open_download_page(const ConfigStore& store, const Context& context) {
  const char* page = i18n::Bilingual{"/downloads.html", "/download.html"}.pick(store.language());
  std::string address = strip_trailing_slashes(store.config().server) + page;
  try {
    context.launcher().open(address);
  } catch (const std::exception&) {
    // The address is returned whether or not a browser could be started.
  }
  return address;
}

void mark_update_notice(ConfigStore& store, const Context& context) {
  const std::string today = context.clock().local_date();
  store.update([&](Config& c) { c.last_update_notice_date = today; },
               config_fields(&Config::last_update_notice_date));
}

}  // namespace kestrova
