// The end of history.jsonl as the diagnostics package carries it: Client::diagnostics writes
// the package and its history.jsonl entry is read back. The history is the input followed by
// one long line that is no record, so long that the package's tail (DIAGNOSTICS_TAIL_BYTES)
// begins in the middle of the input, inside a line or at its start.
//
// The entry must be the file's last lines, each as it is or, when it holds a secret member
// (at any depth), written anew without it. Only the line the tail cuts may be left out, or
// carried in part when the whole line holds no secret.
#include <zip.h>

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

// The named entry of the ZIP archive at `path`.
std::string entry_of(const std::filesystem::path& path, const char* name) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  fuzz::require(archive != nullptr, "the package is no ZIP archive");
  zip_stat_t stat;
  zip_stat_init(&stat);
  fuzz::require(zip_stat(archive, name, 0, &stat) == 0, "the package lacks an entry");
  std::string content(stat.size, '\0');
  zip_file_t* file = zip_fopen(archive, name, 0);
  fuzz::require(file != nullptr && zip_fread(file, content.data(), stat.size) ==
                                       static_cast<zip_int64_t>(stat.size),
                "an entry of the package cannot be read");
  zip_fclose(file);
  zip_discard(archive);
  return content;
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
