// The report history history.jsonl: reading it by its rules, and writing its archives.
//
// Reading rules: the file is UTF-8 (a byte-order mark at its very start is no part of the
// text); CR LF, a lone CR and LF each end a line, and no other character does (U+0085,
// U+2028 and U+2029 stay inside their line); each line that holds one JSON object, with
// white space around it allowed, is a record; every other line is skipped without notice.
// A byte sequence that is not UTF-8 stops the reading with an Error, except a multi-byte
// character cut short at the very end of a last line without line end: that is a line still
// being appended, and is skipped like any partial last line. A line longer than
// HISTORY_MAX_LINE_BYTES is no record either: it is skipped unread (its bytes are not checked),
// and the reading goes on after it. The history is a regular file: a path that leads to a
// FIFO, a device or a folder fails the reading (platform::FileReader).
//
// The history can be far larger than what is worth holding in memory, so the readers here
// stream it: a reading visits the lines one at a time and keeps nothing but what its caller
// keeps. A caller that reads twice (once to learn the columns or the number of records, once
// to write) passes the offset where the first reading ended as the end of the second, so
// both see the same records however the file grows meanwhile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova/core/history/history_record.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

class OutputFile;

inline constexpr std::uint64_t HISTORY_END = std::numeric_limits<std::uint64_t>::max();

// The readers take the file in pieces of this many bytes, so that a line may begin in one
// piece and end in the next.
inline constexpr std::size_t HISTORY_READ_CHUNK = std::size_t{1} << 18;

// The longest history line that is read as a record: 128 MiB. The longest line that the
// programs append holds the server's reply to a report, at most the 16 MiB that a reply's
// body may have, written again in the JSON-lines form, which makes no string longer but may
// make a number up to 4.5 times as long ("1e15" becomes "1000000000000000.0"): 72 MiB, and
// with the report's fields (taken from config.json, itself at most MAX_CONFIG_FILE_BYTES)
// well under this. What lies beyond is nothing the programs wrote, and is not held in memory.
inline constexpr std::size_t HISTORY_MAX_LINE_BYTES = std::size_t{128} << 20;

// Called with each line (without its line end) and the file offset where it begins; returns
// false to end the reading after this line.
using HistoryLineVisitor = std::function<bool(std::string_view line, std::uint64_t offset)>;

// Reads the lines of the bytes [begin, end) of `path` (a missing file has none) and returns
// the offset where the reading ended: `end` or the end of the file, or just after the line
// whose visit returned false. `begin` must be the start of a line. Lines longer than
// `max_line` are not visited. Throws Error when the bytes are not UTF-8 (naming the file and
// the line) and std::system_error when the file cannot be read, is no regular file, or its
// reading (its visits included) runs out of memory.
std::uint64_t read_history_lines(const std::filesystem::path& path, const HistoryLineVisitor& visit,
                                 std::uint64_t begin = 0, std::uint64_t end = HISTORY_END,
                                 std::size_t max_line = HISTORY_MAX_LINE_BYTES);

// The record the reader last read, as a JSON object: its members in their stored order (a
// key met twice holds the last value), every secret member left out at every depth. The
// reader has found each member's value; the JSON library only builds it.
Json history_record_json(const RecordReader& reader);

// Appends one CSV field: enclosed in double quotes (inner ones doubled) when it holds a comma,
// a double quote, a CR or a LF; as it is otherwise.
void append_csv_field(std::string& out, std::string_view text);

// The archive value of one member of a record read by RecordReader: the text one field of the
// CSV archive or one line of the plain-text archive shows (the field's text, except that
// checked_at is shown in the archives' time form); `scratch` holds it when it is not the
// member's own text.
std::string_view archive_value(const RecordField& field, std::string& scratch);

// The twelve columns every archive begins with.
inline constexpr std::array<std::string_view, 12> ARCHIVE_FIXED_COLUMNS = {
    "checked_at",    "status",         "latency_ms",      "http_status",
    "bytes",         "content_sha256", "error_class",     "error_detail",
    "location_cell", "lease_id",       "installation_id", "server_response"};

// The column list of an archive: the fixed columns, then every further key in the order
// first met. The two secret keys are never columns.
class ArchiveColumns {
 public:
  ArchiveColumns();
  // Adds a key met in a record, unless it is a column already or a secret key.
  void add(std::string_view key);
  const std::vector<std::string>& names() const { return names_; }
  // The column of `key`, or absent for a key that is no column.
  std::optional<std::size_t> index(std::string_view key) const;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> index_;
};

// "csv" or "txt" from `output_format` in any case; throws Error("output_format must be csv
// or txt") for anything else.
std::string archive_format(std::string_view output_format);

// What a first reading of the history learns: the archive columns, where the reading ended
// and, when asked for, where each record's line begins.
struct HistoryScan {
  ArchiveColumns columns;
  std::vector<std::uint64_t> record_starts;
  std::uint64_t end = 0;
};
HistoryScan scan_history(const std::filesystem::path& history, bool record_starts);

// Writes the complete archive of the history at `history` to `target` in `format` ("csv" or
// "txt", as archive_format returns it), after creating the missing folders above `target`.
// `line_end` ends the lines of the plain-text form (and stands for each LF inside its
// values); the CSV form always uses CR LF. Nothing is created when the history cannot be
// read. The archive replaces an earlier `target` in one step when it is complete (see
// OutputFile); `owner_only` makes it readable by its owner only. Returns the number of
// records written. The second form writes the records up to the end of an earlier scan.
std::uint64_t write_history_archive(const std::filesystem::path& history, const std::string& format,
                                    const std::filesystem::path& target, std::string_view line_end,
                                    bool owner_only = true);
std::uint64_t write_history_archive(const std::filesystem::path& history, const HistoryScan& scan,
                                    const std::string& format, const std::filesystem::path& target,
                                    std::string_view line_end, bool owner_only = true);
// The same into `out`, which it closes.
std::uint64_t write_history_archive(const std::filesystem::path& history, const HistoryScan& scan,
                                    const std::string& format, OutputFile& out,
                                    std::string_view line_end);

// The last max(1, limit) records of the history at `history`, oldest first, handed to `visit`
// one at a time, so that a caller that writes them out never holds them all. Throws as
// read_history_lines does.
void each_history_record(const std::filesystem::path& history, std::int64_t limit,
                         const std::function<void(Json&&)>& visit);
// The same records in a list.
std::vector<Json> history_records(const std::filesystem::path& history, std::int64_t limit);

// Writes the complete archive ("csv" or "txt", in any case) to `target` (a path the user
// chose, in a folder that exists: see ChosenTarget in output_file.hpp), or to
// meldearchiv.csv / meldearchiv.txt in the data directory, logs history_exported and returns
// the archive's path. Throws Error for another format (before anything is read).
std::filesystem::path export_history(const Context& context, std::string_view output_format,
                                     const std::optional<std::filesystem::path>& target);

}  // namespace kestrova
