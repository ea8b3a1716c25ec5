// The end of history.jsonl as the diagnostics package carries it: Client::diagnostics writes
// the package and its history.jsonl entry is read back. The history is the input followed by
// one long line that is no record, so long that the package's tail (DIAGNOSTICS_TAIL_BYTES)
// begins in the middle of the input, inside a line or at its start.
//
// The entry must be the file's last lines, each as it is or, when it holds a secret member
// (at any depth), written anew without it. Only the line the tail cuts may be left out, or
// carried in part when the whole line holds no secret.
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "kestrova/core/state/secrets.hpp"
#include "kestrova/core/support/diagnostics.hpp"
#include "kestrova/text/json_limits.hpp"
#include "support.hpp"

using namespace kestrova;

namespace {

// The lines of `text`, each with its line end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// The line written anew without its secret members (its line end kept), or nothing when it
// holds none: no JSON value, or one without such a member.
std::optional<std::string> cleaned(std::string_view line) {
  const std::size_t kept = line.find_last_not_of("\r\n");
  const std::string_view text = line.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
  Json value = parse_bounded_json_or_discarded(text);
  if (value.is_discarded() || !remove_secrets(value)) return std::nullopt;
  return to_jsonl(value) + std::string(line.substr(text.size()));
}

// Whether a line that is no JSON value may name a secret member: it holds a name, or an
// escape that could spell one. Such a line is left out of the package.
bool unreadable_suspect(std::string_view line) {
  const std::size_t kept = line.find_last_not_of("\r\n");
  const std::string_view text = line.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
  bool names = text.find('\\') != std::string_view::npos;
  for (const std::string_view name : SECRET_MEMBER_NAMES) {
    names = names || text.find(name) != std::string_view::npos;
  }
  return names && parse_bounded_json_or_discarded(text).is_discarded();
}

// The little-endian number of `width` bytes at `at` in `bytes`.
std::uint32_t number_at(std::string_view bytes, std::size_t at, std::size_t width) {
  fuzz::require(at + width <= bytes.size(), "the package is cut short");
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The named entry of the ZIP archive at `path`, read the way any reader of the format does:
// the end record, the central directory, the entry's local header, its data inflated and
// held to the sizes and CRC-32 the directory gives.
std::string entry_of(const std::filesystem::path& path, std::string_view name) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kEnd = 22;  // the end record, without a comment
  fuzz::require(bytes.size() >= kEnd && number_at(bytes, bytes.size() - kEnd, 4) == 0x06054b50,
                "the package is no ZIP archive");
  const std::size_t count = number_at(bytes, bytes.size() - kEnd + 10, 2);
  std::size_t at = number_at(bytes, bytes.size() - kEnd + 16, 4);
  for (std::size_t i = 0; i < count; ++i) {
    fuzz::require(number_at(bytes, at, 4) == 0x02014b50, "a directory entry is broken");
    const std::size_t name_size = number_at(bytes, at + 28, 2);
    const std::size_t next =
        at + 46 + name_size + number_at(bytes, at + 30, 2) + number_at(bytes, at + 32, 2);
    if (number_at(bytes, at + 10, 2) != Z_DEFLATED || bytes.compare(at + 46, name_size, name)) {
      at = next;
      continue;
    }
    const std::uint32_t crc = number_at(bytes, at + 16, 4);
    const std::uint32_t packed = number_at(bytes, at + 20, 4);
    std::string content(number_at(bytes, at + 24, 4), '\0');
    const std::size_t local = number_at(bytes, at + 42, 4);
    fuzz::require(number_at(bytes, local, 4) == 0x04034b50, "a local header is broken");
    const std::size_t data =
        local + 30 + number_at(bytes, local + 26, 2) + number_at(bytes, local + 28, 2);
    fuzz::require(data + packed <= bytes.size(), "an entry's data is cut short");
    z_stream stream{};
    fuzz::require(inflateInit2(&stream, -MAX_WBITS) == Z_OK, "inflate cannot be set up");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + data));
    stream.avail_in = packed;
    stream.next_out = reinterpret_cast<Bytef*>(content.data());
    stream.avail_out = static_cast<uInt>(content.size());
    const int result = inflate(&stream, Z_FINISH);
    const bool whole = result == Z_STREAM_END && stream.avail_out == 0 && stream.avail_in == 0;
    inflateEnd(&stream);
    fuzz::require(whole, "an entry of the package cannot be read");
    fuzz::require(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                        static_cast<uInt>(content.size())) == crc,
                  "an entry's CRC-32 does not match");
    return content;
  }
  fuzz::require(false, "the package lacks an entry");
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Client& client = fuzz::client();
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t cut = size / 2;  // where in the input the tail begins
  std::string history(input);
  history += '\n';
  history.append(DIAGNOSTICS_TAIL_BYTES - (size - cut) - 2, '#');
  history += '\n';
  fuzz::write_bytes(client.history_path(), history);
  std::filesystem::remove(client.log_path());

  const std::filesystem::path package = client.diagnostics(fuzz::scratch() / "package.zip");
  const std::string entry = entry_of(package, "history.jsonl");

  const std::vector<std::string_view> file = lines_of(history);
  const std::vector<std::string_view> carried = lines_of(entry);
  const auto start_of = [&](std::size_t j) {
    return static_cast<std::size_t>(file[j].data() - history.data());
  };
  std::size_t j = file.size();
  // Whole lines of the tail that are left out as unreadable ones that may name a secret.
  const auto skip_left_out = [&] {
    while (j > 0 && start_of(j - 1) >= cut && unreadable_suspect(file[j - 1])) --j;
  };
  for (std::size_t i = carried.size(); i-- > 0;) {
    skip_left_out();
    fuzz::require(j > 0, "the package carries more lines than the file's tail");
    --j;
    const std::string_view line = file[j];
    const std::optional<std::string> without = cleaned(line);
    if (start_of(j) >= cut) {
      fuzz::require(carried[i] == (without ? std::string_view(*without) : line),
                    "a line of the tail is carried changed, or with its secret");
      continue;
    }
    // The line the tail cuts, carried as far as the tail holds it (or that part cleaned).
    fuzz::require(i == 0, "the package carries lines from before its tail");
    fuzz::require(!without, "the package carries a part of a line that holds a secret");
    const std::string_view part = line.substr(cut - start_of(j));
    fuzz::require(!unreadable_suspect(part), "the package carries an unreadable suspect line");
    const std::optional<std::string> part_without = cleaned(part);
    fuzz::require(carried[i] == (part_without ? std::string_view(*part_without) : part),
                  "the cut line is carried changed");
  }
  // Left out: only lines before the tail, the cut one, or one that begins where the tail
  // does (a reader of the tail alone cannot tell that it is whole).
  skip_left_out();
  fuzz::require(j == 0 || start_of(j - 1) <= cut, "a whole line of the tail is missing");
  return 0;
}
