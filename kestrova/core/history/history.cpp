#include "kestrova/core/history/history.hpp"
#include "kestrova/core/history/history_internal.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/base/interrupt.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/core/state/output_file.hpp"
#include "kestrova/core/state/secrets.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/ascii.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/utf8.hpp"

namespace kestrova {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The history opened at byte `begin`, or nothing when the file does not exist or the range
// from `begin` to `end` is empty.
std::optional<platform::FileReader> open_history_at(const std::filesystem::path& path,
                                                    std::uint64_t begin, std::uint64_t end) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) throw std::system_error(ec, "cannot read " + path.string());
  if (!exists || begin >= end) return std::nullopt;
  platform::FileReader in(path);
  if (begin > 0) in.seek(begin);
  return in;
}

// The UTF-8 rule of a history line: true for a well-formed one; false for the unterminated
// last line when only its last character is incomplete (it is still being appended); any
// other fault fails the reading, naming the file and the line.
bool line_is_complete_utf8(std::string_view line, bool terminated,
                           const std::filesystem::path& path, std::uint64_t line_number) {
  switch (check_utf8(line)) {
    case Utf8Check::valid:
      return true;
    case Utf8Check::cut_short:
      if (!terminated) return false;
      [[fallthrough]];
    case Utf8Check::invalid:
      break;
  }
  throw Error(path.string() + " is not valid UTF-8 (line " + std::to_string(line_number) +
              "); repair the file");
}

// Appends up to `want` bytes from `in` to `buffer` and returns how many came.
std::size_t read_chunk(platform::FileReader& in, std::string& buffer, std::size_t want) {
  const std::size_t old_size = buffer.size();
  buffer.resize(old_size + want);
  const std::size_t got = in.read(buffer.data() + old_size, want);
  buffer.resize(old_size + got);
  return got;
}

// One line as the splitter found it, without its line end.
struct SplitLine {
  std::string_view bytes;  // valid until the next call of next(); empty for a line too long
  std::uint64_t offset;    // in the file
  bool terminated;         // a line end closed it (else it is the last line, still open)
  bool too_long;           // longer than the bound on a line: its bytes were not kept
};

// Splits the bytes [begin, end) of an opened history into lines at LF, CR and CR LF, reading
// it in chunks of HISTORY_READ_CHUNK: only the line being split and the rest of its chunk are
// held. A line longer than `max_line` bytes is dropped as it comes, up to its end, and handed
// out without its bytes, so that what is held stays bounded also where no line end comes.
class LineSplitter {
 public:
  LineSplitter(platform::FileReader& in, std::uint64_t begin, std::uint64_t end,
               std::size_t max_line)
      : in_(in), base_(begin), remaining_(end - begin), max_line_(max_line) {}

  // The next line, or nothing after the last.
  std::optional<SplitLine> next() {
    for (;;) {
      while (scanned_ < buffer_.size()) {
        const char* data = buffer_.data();
        const std::size_t size = buffer_.size();
        const void* lf = std::memchr(data + scanned_, '\n', size - scanned_);
        const std::size_t lf_pos =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : size;
        const void* cr = std::memchr(data + scanned_, '\r', lf_pos - scanned_);
        const std::size_t cr_pos =
            cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - data) : lf_pos;
        if (cr_pos == size) {
          scanned_ = size;
          break;
        }
        // A LF right after a CR closes no further line: CR LF is one line end. (Handed out as
        // an empty line it would be skipped all the same; this keeps the line numbers right.)
        const bool is_cr = buffer_[cr_pos] == '\r';
        const bool continues_cr_lf = !is_cr && after_cr_ && cr_pos == line_start_;
        const std::size_t from = line_start_;
        after_cr_ = is_cr;
        line_start_ = cr_pos + 1;
        scanned_ = line_start_;
        if (!continues_cr_lf) return line(from, cr_pos, true);
      }
      if (at_end_) {
        if (line_start_ == buffer_.size() && !dropping_) return std::nullopt;
        const std::size_t from = line_start_;
        line_start_ = buffer_.size();
        return line(from, buffer_.size(), false);
      }
      read_on();
    }
  }

  // The file offset just after the last line handed out (after its line end's first byte).
  std::uint64_t position() const { return base_ + line_start_; }

 private:
  SplitLine line(std::size_t from, std::size_t to, bool terminated) {
    if (dropping_ || to - from > max_line_) {
      const std::uint64_t offset = dropping_ ? dropped_from_ : base_ + from;
      dropping_ = false;
      return {{}, offset, terminated, true};
    }
    return {std::string_view(buffer_.data() + from, to - from), base_ + from, terminated, false};
  }

  // Drops what is done (all of a line too long), then reads the next chunk.
  void read_on() {
    if (!dropping_ && buffer_.size() - line_start_ > max_line_) {
      dropping_ = true;
      dropped_from_ = base_ + line_start_;
      // The line end that closes it may be a LF at the start of the next chunk; it follows
      // no CR then.
      after_cr_ = false;
    }
    if (dropping_) line_start_ = buffer_.size();
    buffer_.erase(0, line_start_);
    base_ += line_start_;
    scanned_ -= line_start_;
    line_start_ = 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(HISTORY_READ_CHUNK, remaining_));
    // Every reading of the history (archives, pages, statistics, the newest records) ends at
    // a request to stop, a chunk at most after it came.
    throw_if_interrupted();
    if (want == 0) {
      at_end_ = true;
      return;
    }
    const std::size_t got = read_chunk(in_, buffer_, want);
    remaining_ -= got;
    if (got < want) at_end_ = true;
  }

  platform::FileReader& in_;
  std::string buffer_;          // the bytes from file offset `base_` on
  std::uint64_t base_;          // file offset of buffer_[0]
  std::uint64_t remaining_;     // bytes of the range not yet read
  std::size_t max_line_;        // the longest line that is kept
  std::size_t line_start_ = 0;  // start of the current line in buffer_
  std::size_t scanned_ = 0;     // where the search for the next line end goes on
  bool after_cr_ = false;       // the last line end was a CR, so a LF right after it ends nothing
  bool at_end_ = false;         // everything of the range has been read
  bool dropping_ = false;       // the current line is too long; its bytes are not kept
  std::uint64_t dropped_from_ = 0;  // file offset where that line begins
};

}  // namespace

std::uint64_t read_history_lines(const std::filesystem::path& path, const HistoryLineVisitor& visit,
                                 std::uint64_t begin, std::uint64_t end, std::size_t max_line) {
  std::optional<platform::FileReader> opened = open_history_at(path, begin, end);
  if (!opened) return begin;
  LineSplitter lines(*opened, begin, end, max_line);
  std::uint64_t line_number = 1;
  try {
    while (std::optional<SplitLine> split = lines.next()) {
      std::string_view line = split->bytes;
      std::uint64_t offset = split->offset;
      if (offset == 0 && line.starts_with(kByteOrderMark)) {
        line.remove_prefix(kByteOrderMark.size());
        offset += kByteOrderMark.size();
      }
      if (!split->too_long && line_is_complete_utf8(line, split->terminated, path, line_number) &&
          !visit(line, offset)) {
        break;
      }
      ++line_number;
    }
  } catch (const std::bad_alloc&) {
    // The lines are bounded, but what a caller keeps of them is not: its failure names the file
    // rather than the allocator.
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                            "cannot read " + path.string());
  }
  return lines.position();
}

Json history_record_json(const RecordReader& reader) {
  Json record = Json::object();
  std::string text;
  for (const RecordField& field : reader.fields()) {
    // The reader has accepted the value's text, within the bound on the depth.
    record[std::string(field.key)] = parse_bounded_json(record_json_text(field, text));
  }
  // A history written before replies were cleaned may hold a secret a server echoed.
  remove_secrets(record);
  return record;
}

std::string_view archive_value(const RecordField& field, std::string& scratch) {
  if (field.kind == RecordValueKind::null || field.key != "checked_at") return field.text;
  if (field.kind == RecordValueKind::string) {
    scratch = format_utc_timestamp(std::optional<std::string>(field.text));
  } else {
    // Other kinds are nothing the system writes; the JSON value's own rule covers them.
    const Json value = Json::parse(record_json_text(field, scratch));
    scratch = format_utc_timestamp(value);
  }
  return scratch;
}

std::string csv_field(std::string_view text) {
  std::string out;
  append_csv_field(out, text);
  return out;
}

void append_csv_field(std::string& out, std::string_view text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return c == ',' || c == '"' || c == '\r' || c == '\n';
  });
  if (plain) {
    out += text;
    return;
  }
  out += '"';
  for (std::size_t i = 0;;) {
    const std::size_t quote = text.find('"', i);
    if (quote == std::string_view::npos) {
      out.append(text, i);
      break;
    }
    out.append(text, i, quote + 1 - i);
    out += '"';
    i = quote + 1;
  }
  out += '"';
}

ArchiveColumns::ArchiveColumns() {
  for (const std::string_view name : ARCHIVE_FIXED_COLUMNS) add(std::string(name));
}

void ArchiveColumns::add(std::string_view key) {
  if (is_secret_member(key)) return;
  if (index_.emplace(std::string(key), names_.size()).second) names_.emplace_back(key);
}

std::optional<std::size_t> ArchiveColumns::index(std::string_view key) const {
  const auto found = index_.find(std::string(key));
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

std::string archive_format(std::string_view output_format) {
  std::string lowered = ascii_lowered(output_format);
  if (lowered != "csv" && lowered != "txt") throw Error("output_format must be csv or txt");
  return lowered;
}

namespace {

// Writes one record in the chosen form; `fields_` has a slot per column.
class ArchiveWriter {
 public:
  ArchiveWriter(OutputFile& out, const ArchiveColumns& columns, bool csv, std::string_view line_end)
      : out_(out), columns_(columns), csv_(csv), line_end_(line_end) {
    fields_.resize(columns.names().size());
  }

  void header() {
    if (!csv_) return;
    out_.write(kByteOrderMark);
    bool first = true;
    for (const std::string& name : columns_.names()) {
      if (!first) row_ += ',';
      first = false;
      append_csv_field(row_, name);
    }
    row_ += "\r\n";
    out_.write(row_);
  }

  void record(const std::vector<RecordField>& record, std::uint64_t number) {
    std::fill(fields_.begin(), fields_.end(), nullptr);
    // Records mostly repeat the keys of the one before, so their columns are looked up once.
    if (known_keys_.size() < record.size()) {
      known_keys_.resize(record.size());
      known_columns_.resize(record.size());
    }
    for (std::size_t i = 0; i < record.size(); ++i) {
      const RecordField& field = record[i];
      if (i >= known_ || field.key != known_keys_[i]) {
        known_keys_[i].assign(field.key);
        known_columns_[i] = columns_.index(field.key);
      }
      // A key met twice: the last value counts.
      if (known_columns_[i]) fields_[*known_columns_[i]] = &field;
    }
    known_ = std::max(known_, record.size());
    row_.clear();
    const std::vector<std::string>& names = columns_.names();
    if (csv_) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) row_ += ',';
        if (fields_[i]) append_csv_field(row_, archive_value(*fields_[i], scratch_));
      }
      row_ += "\r\n";
    } else {
      row_ += '[';
      row_ += std::to_string(number);
      row_ += ']';
      row_ += line_end_;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (!fields_[i]) continue;
        row_ += names[i];
        row_ += ": ";
        append_text_value(archive_value(*fields_[i], scratch_));
        row_ += line_end_;
      }
      row_ += line_end_;
    }
    out_.write(row_);
  }

 private:
  // A LF inside a value becomes the line end of the file.
  void append_text_value(std::string_view value) {
    if (line_end_ == "\n") {
      row_ += value;
      return;
    }
    for (const char c : value) {
      if (c == '\n') {
        row_ += line_end_;
      } else {
        row_ += c;
      }
    }
  }

  OutputFile& out_;
  const ArchiveColumns& columns_;
  bool csv_;
  std::string_view line_end_;
  std::vector<const RecordField*> fields_;
  std::vector<std::string> known_keys_;
  std::vector<std::optional<std::size_t>> known_columns_;
  std::size_t known_ = 0;  // how many entries of known_keys_ hold a key
  std::string row_;
  std::string scratch_;
};

}  // namespace

HistoryScan scan_history(const std::filesystem::path& history, bool record_starts) {
  HistoryScan scan;
  RecordReader reader;
  std::vector<std::string> previous;  // the keys of the records before, which most repeat
  std::size_t known = 0;              // how many of them there are
  scan.end = read_history_lines(history, [&](std::string_view line, std::uint64_t offset) {
    if (reader.read(line, RecordReader::Mode::keys)) {
      const std::vector<RecordField>& fields = reader.fields();
      if (previous.size() < fields.size()) previous.resize(fields.size());
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < known && fields[i].key == previous[i]) continue;
        scan.columns.add(fields[i].key);
        previous[i].assign(fields[i].key);
      }
      known = std::max(known, fields.size());
      if (record_starts) scan.record_starts.push_back(offset);
    }
    return true;
  });
  return scan;
}

std::uint64_t write_history_archive(const std::filesystem::path& history, const std::string& format,
                                    const std::filesystem::path& target, std::string_view line_end,
                                    bool owner_only) {
  // First reading: the column list (and whether the history can be read at all).
  const HistoryScan scan = scan_history(history, false);
  return write_history_archive(history, scan, format, target, line_end, owner_only);
}

std::uint64_t write_history_archive(const std::filesystem::path& history, const HistoryScan& scan,
                                    const std::string& format, const std::filesystem::path& target,
                                    std::string_view line_end, bool owner_only) {
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  OutputFile out(target, owner_only);
  return write_history_archive(history, scan, format, out, line_end);
}

std::uint64_t write_history_archive(const std::filesystem::path& history, const HistoryScan& scan,
                                    const std::string& format, OutputFile& out,
                                    std::string_view line_end) {
  ArchiveWriter writer(out, scan.columns, format == "csv", line_end);
  writer.header();
  // Second reading, of the same bytes: the records.
  std::uint64_t written = 0;
  RecordReader reader;
  read_history_lines(
      history,
      [&](std::string_view line, std::uint64_t) {
        if (reader.read(line)) writer.record(reader.fields(), ++written);
        return true;
      },
      0, scan.end);
  out.close();
  return written;
}

void each_history_record(const std::filesystem::path& history, std::int64_t limit,
                         const std::function<void(Json&&)>& visit) {
  // The whole file is read once for its line starts (and the UTF-8 check). Then, going back
  // from the end while too few lines are records, the span that holds the newest records is
  // found by counting, and only that span is read for its values.
  const auto wanted = static_cast<std::uint64_t>(std::max<std::int64_t>(1, limit));
  std::vector<std::uint64_t> starts;
  const std::uint64_t end =
      read_history_lines(history, [&](std::string_view line, std::uint64_t offset) {
        if (!line.empty()) starts.push_back(offset);
        return true;
      });
  if (starts.empty()) return;
  std::size_t first = 0;
  std::uint64_t found = 0;
  RecordReader reader;
  for (std::uint64_t take = wanted;; take = take > starts.size() / 2 ? starts.size() : 2 * take) {
    first = starts.size() > take ? starts.size() - take : 0;
    found = 0;
    read_history_lines(
        history,
        [&](std::string_view line, std::uint64_t) {
          if (reader.read(line, RecordReader::Mode::keys)) ++found;
          return true;
        },
        starts[first], end);
    if (found >= wanted || first == 0) break;
  }
  std::uint64_t skip = found > wanted ? found - wanted : 0;
  read_history_lines(
      history,
      [&](std::string_view line, std::uint64_t) {
        if (!reader.read(line, RecordReader::Mode::keys)) return true;
        if (skip > 0) {
          --skip;
        } else {
          visit(history_record_json(reader));
        }
        return true;
      },
      starts[first], end);
}

std::vector<Json> history_records(const std::filesystem::path& history, std::int64_t limit) {
  std::vector<Json> records;
  each_history_record(history, limit, [&](Json&& record) { records.push_back(std::move(record)); });
  return records;
}

std::filesystem::path export_history(const Context& context, std::string_view output_format,
                                     const std::optional<std::filesystem::path>& target) {
  const std::string format = archive_format(output_format);
  const DataPaths& paths = context.paths();
  const char* line_end = platform::native_line_end();
  std::uint64_t records = 0;
  std::filesystem::path path;
  if (target) {
    path = *target;
    const HistoryScan scan = scan_history(paths.history, false);
    OutputFile out(ChosenTarget{path, paths.root});
    records = write_history_archive(paths.history, scan, format, out, line_end);
  } else {
    path = paths.root / ("meldearchiv." + format);
    records = write_history_archive(paths.history, format, path, line_end);
  }
  log_event(context, "history_exported",
            Json{{"format", format}, {"records", records}, {"file", path.filename().string()}});
  return path;
}

}  // namespace kestrova
