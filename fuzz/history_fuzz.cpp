// history.jsonl as every reading of it sees it: the command line's list and its statistics,
// then the archives and the history pages that open_history writes from it. Each input is
// read twice: as the whole file, and after a first line (no record) so long that the readers'
// chunk boundary (HISTORY_READ_CHUNK) falls into the middle of the input. Where a chunk ends
// must change nothing: both readings must see the same lines and the same records.
#include <algorithm>
#include <limits>

#include "kestrova/cli/output.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/history/history.hpp"
#include "support.hpp"
#include "testkit/json_reference.hpp"

using namespace kestrova;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Line {
  std::string text;
  std::uint64_t offset;
};

// Every line of the history as the reader hands it out; nothing when the file is not UTF-8
// (every reading fails alike then). The record reader must agree with the JSON library on
// each line: whether it is a record, the record's value and every member's archive text.
std::optional<std::vector<Line>> lines_of(const Client& client) {
  std::vector<Line> lines;
  RecordReader reader;
  RecordReader keys_only;
  std::string scratch;
  try {
    read_history_lines(client.history_path(), [&](std::string_view line, std::uint64_t offset) {
      const std::optional<Json> expected = test::reference_history_record(line);
      fuzz::require(reader.read(line) == expected.has_value() &&
                        keys_only.read(line, RecordReader::Mode::keys) == expected.has_value(),
                    "the record reader and the JSON library disagree about a line");
      if (expected) {
        fuzz::require(
            history_record_json(reader) == *expected && history_record_json(keys_only) == *expected,
            "the record reader reads another value than the JSON library");
        for (const auto& [key, value] : expected->items()) {
          const RecordField* field = reader.find(key);
          fuzz::require(
              field && archive_value(*field, scratch) == test::reference_archive_value(key, value),
              "the record reader writes another archive text");
        }
      }
      lines.push_back({std::string(line), offset});
      return true;
    });
  } catch (const Error&) {
    return std::nullopt;
  }
  return lines;
}

// The records as the command line lists them (the newest two, then all), with the statistics
// that count them, then (with `pages`) the archives and pages; nothing when the file is not
// UTF-8.
std::optional<std::vector<Json>> read_records(Client& client, bool pages) {
  std::vector<Json> records;
  try {
    client.each_history(2, [](Json&& record) { to_config_json(cli::safe_output(record)); });
    client.each_history(std::numeric_limits<std::int64_t>::max(), [&](Json&& record) {
      to_config_json(cli::safe_output(record));
      records.push_back(std::move(record));
    });
    const Json statistics = client.statistics(std::nullopt);
    to_config_json(statistics);
    fuzz::require(statistics["records"] == records.size(),
                  "the statistics count other records than the list holds");
  } catch (const Error&) {
    return std::nullopt;
  }
  if (pages) client.open_history();
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Client& client = fuzz::client();
  const std::string_view input = fuzz::as_text(data, size);
  std::filesystem::remove(client.log_path());  // the exports log an event each

  fuzz::write_bytes(client.history_path(), input);
  const std::optional<std::vector<Line>> whole = lines_of(client);
  const std::optional<std::vector<Json>> records = read_records(client, true);
  fuzz::require(whole.has_value() == records.has_value(),
                "one reading fails on a file that another reads");

  // The lead line ends HISTORY_READ_CHUNK - size / 2 bytes in: the first chunk ends in the
  // middle of the input.
  const std::size_t lead = HISTORY_READ_CHUNK - std::min(size / 2, HISTORY_READ_CHUNK / 2);
  std::string padded(lead - 1, '#');
  padded += '\n';
  padded += input;
  fuzz::write_bytes(client.history_path(), padded);
  const std::optional<std::vector<Line>> shifted = lines_of(client);
  fuzz::require(whole.has_value() == shifted.has_value(),
                "a chunk boundary decides whether the file is UTF-8");
  if (!whole) return 0;
  fuzz::require(shifted->size() == whole->size() + 1,
                "a chunk boundary changes the number of lines");
  for (std::size_t i = 0; i < whole->size(); ++i) {
    const Line& plain = (*whole)[i];
    const Line& moved = (*shifted)[i + 1];
    // Only the file's own first line loses a byte-order mark.
    const bool mark = plain.offset == kByteOrderMark.size() && input.starts_with(kByteOrderMark);
    const std::string expected = mark ? std::string(kByteOrderMark) + plain.text : plain.text;
    const std::uint64_t offset = (mark ? 0 : plain.offset) + lead;
    fuzz::require(moved.text == expected && moved.offset == offset,
                  "a chunk boundary changes a line or where it begins");
  }
  // The archives and pages read the file as the list does; writing them again (each file
  // flushed to the disk) would make the run several times slower.
  const std::optional<std::vector<Json>> moved_records = read_records(client, false);
  if (!input.starts_with(kByteOrderMark)) {
    fuzz::require(moved_records == records, "a chunk boundary changes the records");
  }
  return 0;
}
