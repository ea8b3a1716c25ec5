// The daily update check against the server's versions.txt, and version comparison.
#pragma once

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/state/config_store.hpp"
#include "kestrova/core/state/context.hpp"

namespace kestrova {

inline constexpr std::size_t UPDATE_READ_LIMIT = 16384;

// What the daily update check leaves: the latest version stored (by this check or an earlier
// one), and whether an update is available whose notice has not been shown today.
struct UpdateCheck {
  std::optional<std::string> latest_version;
  bool notice_due = false;
};

// The daily update check: at most one request per local date. Only a failed save before
// the request leaves it; every later failure becomes an `update_check_error` event.
UpdateCheck check_update(ConfigStore& store, const Context& context);
// True when the stored latest version is newer than the running one.
bool update_available(const ConfigStore& store);
// The localised update line: the newer version when there is one (the server's text, shown
// by printable_text within SHOWN_TEXT_LIMIT), else the running one.
std::string update_text(const ConfigStore& store);
// Has the URL launcher open the download page and returns its address.
std::string open_download_page(const ConfigStore& store, const Context& context);
// Records today as the day on which the update notice was shown.
void mark_update_notice(ConfigStore& store, const Context& context);

// One whole number of a version sequence, of any size: its decimal digits without leading
// zeros ("0" for zero). Compares by value.
class VersionNumber {
 public:
  explicit VersionNumber(std::string_view digits);
  explicit VersionNumber(unsigned long long value) : VersionNumber(std::to_string(value)) {}
  const std::string& digits() const { return digits_; }
  std::strong_ordering operator<=>(const VersionNumber& other) const;
  bool operator==(const VersionNumber& other) const = default;

 private:
  std::string digits_;
};

using VersionTuple = std::vector<VersionNumber>;

// The text split at every "."; of each part only its ASCII digits count, read as a whole
// number (0 without any). Sequences compare element by element, a beginning of another as
// the smaller.
VersionTuple version_tuple(std::string_view version);

// The text split into lines at LF, CR, CR LF, VT, FF, U+001C to U+001E, U+0085, U+2028 and
// U+2029 (a line boundary at the very end gives no empty last line).
std::vector<std::u32string> split_lines(std::u32string_view text);

// The key=value lines of a versions.txt text: cut at the first "=", both sides without white
// space at either end, a later key replacing an earlier one; lines without "=" are ignored.
std::map<std::string, std::string> parse_versions_text(std::u32string_view text);

// True when `latest` is a non-empty text whose sequence is greater than the running version's.
bool is_newer_version(std::string_view latest);

}  // namespace kestrova
